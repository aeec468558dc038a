/*
 * Hashes and checks passwords, issues random sign-in tokens and resolves them to callers, and
 * slows down repeated failed sign-ins. A password hash carries its own salt and cost settings as
 * text, so checking one needs only that stored string. A token is handed out once in plain form
 * while the database keeps its digest, and every lookup hashes the presented token again. The
 * limiter works purely in memory behind one mutex: wait reports a delay without recording
 * anything, and failed and succeeded change the counts that later waits read.
 */
#include "auth.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace quenza::cp {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Undoes base64url: the two substituted characters are mapped back and the stripped padding is
// restored, so "QUI" becomes "QUI=" before strict decoding. Gives nullopt when the decoder rejects
// the text.
std::optional<std::string> from_base64url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return base64::decode_strict(s);
}

std::optional<std::string> scrypt(std::string_view password, std::string_view salt, int log_n, int r,
                                  int p) {
  // Must come before the shift and the memory product below: within these ranges neither can
  // overflow 64 bits. The costs may come from a stored string, so bad ones are a normal nullopt,
  // not an exception.
  if (log_n < 1 || log_n > 24 || r < 1 || r > 32 || p < 1 || p > 16) return std::nullopt;
  const std::uint64_t n = std::uint64_t{1} << log_n;
  // scrypt needs 128·r·N bytes (plus a little); OpenSSL's default ceiling
  // of 32 MiB is exactly too small for N = 2^15, r = 8.
  const std::uint64_t maxmem = 128 * static_cast<std::uint64_t>(r) * (n + static_cast<std::uint64_t>(p) + 2) + (1u << 20);
  std::string out(kHashBytes, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n,
                     static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), maxmem,
                     reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
    return std::nullopt;
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    throw Error("The random number generator failed");
  return bytes;
}

}  // namespace

// Besides being URL-friendly, this alphabet has no '$', which hash_password relies on as its field
// separator.
std::string base64url(std::string_view bytes) {
  std::string s = base64::encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Yields scrypt$log_n$r$p$salt$hash. A fresh salt each time makes two hashes of one password
// differ, so they can be compared only through verify_password. Throws on costs outside the ranges
// scrypt accepts.
std::string hash_password(std::string_view password, const KdfParams& params) {
  std::string salt = random_bytes(kSaltBytes);
  auto hash = scrypt(password, salt, params.log_n, params.r, params.p);
  if (!hash) throw Error("Password hashing failed");
  return fmt::format("scrypt${}${}${}${}${}", params.log_n, params.r, params.p, base64url(salt),
                     base64url(*hash));
}

// Recomputes the hash with the stored salt and costs, so hashes made with older settings still
// verify after the defaults change. A malformed stored string gives false, never an exception.
bool verify_password(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Empty fields count as parts, so a trailing '$' makes seven and is refused.
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  int cost[3];
  for (int i = 0; i < 3; ++i) {
    auto digits = parts[1 + i];
    // At most two digits, so std::stoi cannot throw; the real ranges are checked in scrypt.
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    cost[i] = std::stoi(std::string(digits));
  }
  auto salt = from_base64url(parts[4]);
  auto want = from_base64url(parts[5]);
  // The length has to be right here because the comparison below reads kHashBytes from both
  // buffers.
  if (!salt || !want || want->size() != kHashBytes) return false;
  auto got = scrypt(password, *salt, cost[0], cost[1], cost[2]);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike ==.
  return got && CRYPTO_memcmp(got->data(), want->data(), kHashBytes) == 0;
}

std::string random_token(std::size_t bytes) { return base64url(random_bytes(bytes)); }

// Unsalted on purpose of lookup: the same token always gives the same 64 hex digits, so a row can
// be found by equality.
std::string token_digest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Clears this user's expired tokens first, leaving live ones alone, so several sign-ins can
// coexist. The returned text cannot be recovered later from the stored digest.
std::string issue_token(Db& db, const std::string& user_id, const std::string& org_id, std::int64_t now) {
  db.prepare("DELETE FROM tokens WHERE user_id = ?1 AND expires_at <= ?2").bind_all(user_id, now).run();
  std::string token = random_token();
  db.prepare("INSERT INTO tokens (token_hash, user_id, org_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind_all(token_digest(token), user_id, org_id, rfc3339_now(), now + kTokenLifetimeSeconds)
      .run();
  return token;
}

// The joins tie a token to its user and an active membership in its organisation, so ending the
// membership stops the token at once without deleting it. *renew_due is written only when a caller
// is found; set it beforehand.
std::optional<Caller> caller_for_token(Db& db, std::string_view token, std::int64_t now, bool* renew_due) {
  if (token.empty()) return std::nullopt;
  const std::string digest = token_digest(token);
  auto stmt = db.prepare(
      "SELECT t.user_id, t.org_id, m.role, t.expires_at FROM tokens t "
      "JOIN users u ON u.id = t.user_id "
      "JOIN memberships m ON m.user_id = t.user_id AND m.org_id = t.org_id "
      "WHERE t.token_hash = ?1 AND m.status = 'active' AND t.expires_at > ?2");
  stmt.bind_all(digest, now);
  if (!stmt.step()) return std::nullopt;
  // True once more than kTokenRenewAfterSeconds have passed since the expiry was last set. With a
  // lifetime of 100 and renewal after 10, a token set at 0 expires at 100: at 10 it is not due, at
  // 11 it is (100 < 101).
  if (renew_due)
    *renew_due = stmt.get_int(3).value_or(0) < now + kTokenLifetimeSeconds - kTokenRenewAfterSeconds;
  return Caller{stmt.text_or(0), stmt.text_or(1), stmt.text_or(2), digest};
}

// Looks up under a read and takes a write only when renewal is due, so most requests in a busy
// session need no write.
std::optional<Caller> authenticate_token(Store& store, std::string_view token, std::int64_t now) {
  bool renew = false;
  auto caller = store.read([&](Db& db) { return caller_for_token(db, token, now, &renew); });
  if (caller && renew) {
    store.write([&](Db& db) {
      // Only a token still valid: one revoked meanwhile stays revoked.
      db.prepare("UPDATE tokens SET expires_at = ?1 WHERE token_hash = ?2 AND expires_at > ?3")
          .bind_all(now + kTokenLifetimeSeconds, caller->token_digest, now)
          .run();
    });
  }
  return caller;
}

namespace {

// 1 s after the first failure past the free ones, doubling, at most kMaxDelay.
SignInLimiter::Clock::duration growing_delay(int past_free) {
  using namespace std::chrono;
  if (past_free < 0) return SignInLimiter::Clock::duration::zero();
  const SignInLimiter::Clock::duration cap = SignInLimiter::kMaxDelay;
  // Checked before shifting, so a large count cannot overflow; 0 gives 1 s and 3 gives 8 s, unless
  // the cap is lower.
  if (past_free >= 30) return cap;
  return std::min<SignInLimiter::Clock::duration>(cap, seconds(std::int64_t{1} << past_free));
}

}  // namespace

// Tokens left for an address, computed on demand from the last stored value plus one per
// kAddressRefillSeconds. An unknown address has a full bucket. Takes no lock; callers hold
// m_mutex.
double SignInLimiter::level(const std::string& address, Clock::time_point now) const {
  auto it = m_addresses.find(address);
  if (it == m_addresses.end()) return kAddressBurst;
  const double seconds = std::chrono::duration<double>(now - it->second.updated).count();
  return std::min(kAddressBurst, it->second.tokens + std::max(0.0, seconds) / kAddressRefillSeconds);
}

// Drops a record that has been quiet for kForgetAfter, so its counts start afresh. The pointer is
// for use while m_mutex is held.
SignInLimiter::Account* SignInLimiter::account_of(const std::string& account, Clock::time_point now) {
  auto it = m_accounts.find(account);
  if (it == m_accounts.end()) return nullptr;
  if (now - it->second.last >= kForgetAfter) {
    m_accounts.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool SignInLimiter::known(const std::string& address, const std::string& account, Clock::time_point now) const {
  auto it = m_known.find(account);
  if (it == m_known.end()) return false;
  auto at = it->second.find(address);
  return at != it->second.end() && now - at->second < kKnownFor;
}

// Removes only entries that already read as absent: full buckets, forgotten accounts and lapsed
// places. Pruning therefore never changes what wait returns.
void SignInLimiter::prune(Clock::time_point now) {
  if (m_addresses.size() >= kPruneFrom)
    std::erase_if(m_addresses, [&](const auto& entry) { return level(entry.first, now) >= kAddressBurst; });
  if (m_accounts.size() >= kPruneFrom)
    std::erase_if(m_accounts, [&](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
  if (m_known.size() >= kPruneFrom)
    for (auto it = m_known.begin(); it != m_known.end();) {
      std::erase_if(it->second, [&](const auto& at) { return now - at.second >= kKnownFor; });
      it = it->second.empty() ? m_known.erase(it) : std::next(it);
    }
}

// The longest of three delays: the address's empty bucket, its own failures on this account, and
// the account's failures from everywhere. With 0.25 tokens left, the first is 0.75 of
// kAddressRefillSeconds.
SignInLimiter::Clock::duration SignInLimiter::wait(const std::string& address, const std::string& account,
                                                   Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  Clock::duration longest = Clock::duration::zero();
  if (const double tokens = level(address, now); tokens < 1)
    longest = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((1 - tokens) * kAddressRefillSeconds));
  const Account* record = account_of(account, now);
  if (!record) return longest;
  if (auto it = record->addresses.find(address); it != record->addresses.end())
    longest = std::max(longest, it->second.last + growing_delay(it->second.failures - kFreePerAddress) - now);
  // An address that recently signed in to this account skips the account-wide delay, so failures
  // elsewhere do not hold it up. Strikes open this delay, but total failures set its length.
  if (!known(address, account, now) && record->strikes >= kFreeStrikes)
    longest = std::max(longest, record->last + growing_delay(record->failures - kFreeStrikes) - now);
  return std::max(longest, Clock::duration::zero());
}

void SignInLimiter::failed(const std::string& address, const std::string& account, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  prune(now);
  // Folds the refill so far into the stored value and restarts the clock, so no time is counted
  // twice.
  const double left = std::max(0.0, level(address, now) - 1);
  m_addresses[address] = Bucket{left, now};

  Account* record = account_of(account, now);
  if (!record) record = &m_accounts[account];
  record->last = now;
  auto it = record->addresses.find(address);
  if (it == record->addresses.end()) {
    // A record holds the most recent addresses; the strikes of one dropped
    // stay counted.
    if (record->addresses.size() >= kAddressesPerAccount)
      record->addresses.erase(std::min_element(record->addresses.begin(), record->addresses.end(),
                                               [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    it = record->addresses.emplace(address, Tries{}).first;
  }
  Tries& tries = it->second;
  // One address adds at most kStrikesPerAddress strikes while it stays in the record. With a limit
  // of 3, ten failures add 3 strikes but 10 failures.
  if (tries.failures < kStrikesPerAddress) ++record->strikes;
  ++tries.failures;
  ++record->failures;
  tries.last = now;
}

// Remembers the address as known for the account and takes back its own failures. Those from other
// addresses stay, and the address's bucket is not refilled.
void SignInLimiter::succeeded(const std::string& address, const std::string& account, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  prune(now);
  auto& places = m_known[account];
  places[address] = now;
  if (places.size() > kKnownPerAccount)
    places.erase(std::min_element(places.begin(), places.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  if (Account* record = account_of(account, now))
    if (auto it = record->addresses.find(address); it != record->addresses.end()) {
      // Mirrors the capped counting in failed: with a limit of 3, five failures take back 3
      // strikes and 5 failures. Subtracting more would eat into other addresses' strikes.
      record->strikes -= std::min(it->second.failures, kStrikesPerAddress);
      record->failures -= it->second.failures;
      record->addresses.erase(it);
    }
}

}  // namespace quenza::cp
