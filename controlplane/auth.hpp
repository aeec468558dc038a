#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"
#include "http.hpp"

namespace quenza::cp {

// scrypt cost: N = 2^log_n, block size r, parallelism p.
struct KdfParams {
  int log_n = 15;
  int r = 8;
  int p = 1;
};

// "scrypt$<logN>$<r>$<p>$<salt>$<hash>" with a fresh 16-byte salt (both
// parts unpadded base64url, the hash 32 bytes).
std::string hash_password(std::string_view password, const KdfParams& params);
// Checks a password against a stored record with the record's own cost;
// false for a malformed record. The comparison takes constant time.
bool verify_password(std::string_view password, std::string_view stored);

// Bytes as unpadded base64url.
std::string base64url(std::string_view bytes);
// `bytes` random bytes as unpadded base64url.
std::string random_token(std::size_t bytes = 32);
// The stored form of a token or state: SHA-256 as lower-case hex.
std::string token_digest(std::string_view token);

// A new bearer token for the member; only its digest is written.
std::string issue_token(Db& db, const std::string& user_id, const std::string& org_id);
// The member a token stands for, while its user exists and its membership
// exists and is active.
std::optional<Caller> caller_for_token(Db& db, std::string_view token);

// Failed sign-ins per e-mail within the last minute.
class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 10;

  // True when the e-mail already has kLimit failures within a minute.
  bool blocked(const std::string& email, Clock::time_point now = Clock::now());
  void failed(const std::string& email, Clock::time_point now = Clock::now());

 private:
  void prune(std::deque<Clock::time_point>& times, Clock::time_point now);
  std::mutex m_mutex;
  std::map<std::string, std::deque<Clock::time_point>> m_failures;
};

}  // namespace quenza::cp
