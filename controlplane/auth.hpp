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

// Sign-in failures slow down per client address and per account (an
// e-mail, known or not).
// - An address has a token bucket for all accounts: 10 failures at once,
//   one more every 6 s.
// - An address's own failures on one account: from the 10th on, that
//   address alone waits a growing delay after each (1 s, doubling, at most
//   a minute) before it tries that account again.
// - Failures on one account from several addresses: once they reach 6,
//   each address counting at most 3 (so that one client alone never holds
//   anyone else), every address the account has not signed in from within
//   30 days waits a delay after each failure on it that doubles with each
//   failure on the account past the 6th, from 1 s, at most a minute.
//   Many addresses guessing one account so get about one guess a minute in
//   all, while the owner signing in where they did before is never held by
//   others' guesses, and from a new address waits at most a minute after
//   the last one.
// An account's failures are forgotten 15 minutes after its last one.
class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kAddressBurst = 10;
  static constexpr double kAddressRefillSeconds = 6;  // 10 a minute
  static constexpr int kFreePerAddress = 10;
  static constexpr int kStrikesPerAddress = 3;
  static constexpr int kFreeStrikes = 6;
  static constexpr Clock::duration kMaxDelay = std::chrono::minutes(1);
  static constexpr Clock::duration kForgetAfter = std::chrono::minutes(15);
  static constexpr Clock::duration kKnownFor = std::chrono::hours(24 * 30);
  static constexpr std::size_t kKnownPerAccount = 8;
  static constexpr std::size_t kAddressesPerAccount = 64;
  // Beyond this many entries the ones that no longer hold anyone are
  // dropped.
  static constexpr std::size_t kPruneFrom = 10000;

  // How long the address must wait before it may try the account; zero
  // when it may now.
  Clock::duration wait(const std::string& address, const std::string& account, Clock::time_point now);
  bool blocked(const std::string& address, const std::string& account, Clock::time_point now) {
    return wait(address, account, now) > Clock::duration::zero();
  }
  void failed(const std::string& address, const std::string& account, Clock::time_point now);
  // A correct password: the address becomes one the account signs in from,
  // and its own failures on the account are forgotten (others' are not).
  void succeeded(const std::string& address, const std::string& account, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  struct Tries {
    int failures = 0;
    Clock::time_point last;
  };
  struct Account {
    std::map<std::string, Tries> addresses;
    int failures = 0;
    int strikes = 0;  // each address's failures, at most kStrikesPerAddress of them
    Clock::time_point last;
  };
  double level(const std::string& address, Clock::time_point now) const;
  Account* account_of(const std::string& account, Clock::time_point now);
  bool known(const std::string& address, const std::string& account, Clock::time_point now) const;
  void prune(Clock::time_point now);

  std::mutex m_mutex;
  std::map<std::string, Bucket> m_addresses;
  std::map<std::string, Account> m_accounts;
  // account → address → its last sign-in
  std::map<std::string, std::map<std::string, Clock::time_point>> m_known;
};

}  // namespace quenza::cp
