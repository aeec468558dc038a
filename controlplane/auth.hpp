#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"
#include "http.hpp"
#include "store.hpp"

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

// A token's lifetime; each use renews it.
constexpr std::int64_t kTokenLifetimeSeconds = 30 * 24 * 3600;
// A use renews the lifetime in the database only once this much of it has
// passed, so that not every request becomes a write.
constexpr std::int64_t kTokenRenewAfterSeconds = 3600;

// A new bearer token for the member, valid for the lifetime from `now`
// (Unix seconds); only its digest is written. The user's expired tokens are
// removed with it.
std::string issue_token(Db& db, const std::string& user_id, const std::string& org_id, std::int64_t now);
// The member a token stands for, while the token has not expired, its user
// exists and its membership exists and is active. `renew_due` is set when
// its lifetime should be renewed.
std::optional<Caller> caller_for_token(Db& db, std::string_view token, std::int64_t now,
                                       bool* renew_due = nullptr);
// The same, with the renewal of a due lifetime written.
std::optional<Caller> authenticate_token(Store& store, std::string_view token, std::int64_t now);

// Sign-in failures counted by token buckets, one per client address and
// one per account (an e-mail, known or not). A failure takes a token from
// both; an attempt is refused while either is empty. The address bucket is
// the smaller and refills the slower, so one client alone can never empty
// an account's bucket and lock its owner out, while trying one password
// against many accounts soon waits on its own address.
class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  static constexpr double kAddressBurst = 10;
  static constexpr double kAddressRefillSeconds = 6;  // 10 a minute
  static constexpr double kAccountBurst = 30;
  static constexpr double kAccountRefillSeconds = 2;  // 30 a minute
  // Beyond this many entries the full buckets are dropped (a full bucket
  // is the same as none).
  static constexpr std::size_t kPruneFrom = 10000;

  // True while the address's or the account's bucket is empty.
  bool blocked(const std::string& address, const std::string& account, Clock::time_point now = Clock::now());
  void failed(const std::string& address, const std::string& account, Clock::time_point now = Clock::now());

 private:
  struct Kind {
    double burst, refill_seconds;
  };
  static double level(const Bucket& bucket, Kind kind, Clock::time_point now);
  static double level(const std::map<std::string, Bucket>& buckets, const std::string& key, Kind kind,
                      Clock::time_point now);
  static void take(std::map<std::string, Bucket>& buckets, const std::string& key, Kind kind,
                   Clock::time_point now);
  std::mutex m_mutex;
  std::map<std::string, Bucket> m_addresses;
  std::map<std::string, Bucket> m_accounts;
};

}  // namespace quenza::cp
