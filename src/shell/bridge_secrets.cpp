/*
 * Issues and checks the bridge's credentials, which are kept in memory as hex of kernel random
 * bytes. One mutex guards the lists of windows, tickets, codes and sessions; the main secret is
 * constant and read without it. A redeemed ticket is erased, while a spent page code stays listed
 * to explain a later refusal. Both page-code exchanges share one spending step and differ in what
 * a good code yields: the main secret, or a key and cookie pair.
 */
#include "shell/bridge_secrets.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include <openssl/crypto.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// `count` random bytes from the kernel as lower-case hex.
std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at `filled`.
  while (filled < count) {
    ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("Could not create the bridge secret: getrandom failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  return text::lower_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same length from both sides, so sizes must match first; a mismatch
  // reveals only the length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

BridgeSecrets::BridgeSecrets(std::chrono::milliseconds page_code_lifetime, Clock clock)
    : m_code_lifetime(page_code_lifetime), m_clock(std::move(clock)), m_main(random_hex(32)) {}

std::string BridgeSecrets::add_window_secret(std::string label) {
  if (label == "main") return m_main;
  std::string secret = random_hex(32);
  std::lock_guard lock(m_mutex);
  // Erasing first keeps one entry per label, and the earlier secret stops working at once.
  std::erase_if(m_windows, [&](const auto& entry) { return entry.first == label; });
  m_windows.emplace_back(std::move(label), secret);
  return secret;
}

void BridgeSecrets::remove_window_secret(std::string_view label) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_windows, [&](const auto& entry) { return entry.first == label; });
  // Otherwise a removed window could still open /events with a ticket issued before.
  std::erase_if(m_tickets, [&](const Ticket& t) { return t.label == label; });
}

std::optional<std::string> BridgeSecrets::label_for(std::string_view secret) const {
  if (secret.empty()) return std::nullopt;
  if (same_secret(secret, m_main)) return "main";
  std::lock_guard lock(m_mutex);
  for (const auto& [label, s] : m_windows)
    if (same_secret(secret, s)) return label;
  return std::nullopt;
}

std::string BridgeSecrets::issue_ticket(const std::string& label) {
  std::string ticket = random_hex(32);
  std::lock_guard lock(m_mutex);
  auto now = m_clock();
  // Expired tickets go first, so that they don't push out a live one at the limit.
  std::erase_if(m_tickets, [&](const Ticket& t) { return t.expires <= now; });
  if (m_tickets.size() >= kTicketLimit) {
    auto oldest = std::min_element(m_tickets.begin(), m_tickets.end(),
                                   [](const Ticket& a, const Ticket& b) { return a.expires < b.expires; });
    m_tickets.erase(oldest);
  }
  m_tickets.push_back(Ticket{ticket, label, now + kTicketLifetime});
  return ticket;
}

std::optional<std::string> BridgeSecrets::redeem_ticket(std::string_view ticket) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) {
    if (!same_secret(it->ticket, ticket)) continue;
    // The label is moved out before erase invalidates the iterator; erasing before the expiry
    // check discards an expired ticket too.
    Ticket found = std::move(*it);
    m_tickets.erase(it);
    if (found.expires <= m_clock()) return std::nullopt;
    return std::move(found.label);
  }
  return std::nullopt;
}

std::string BridgeSecrets::issue_page_code() {
  std::lock_guard lock(m_mutex);
  return issue_page_code_locked();
}

// The caller holds m_mutex, which is not recursive: calling issue_page_code() from an exchange
// would deadlock.
std::string BridgeSecrets::issue_page_code_locked() {
  std::string code = random_hex(16);
  if (m_codes.size() >= kPageCodeLimit) m_codes.erase(m_codes.begin());
  m_codes.push_back(PageCode{code, m_clock() + m_code_lifetime});
  return code;
}

bool BridgeSecrets::usable(const PageCode& code, std::chrono::steady_clock::time_point now) const {
  return !code.spent && now < code.expires;
}

bool BridgeSecrets::spend_page_code_locked(std::string_view code, std::string_view& error,
                                           std::optional<std::string>& fresh_code) {
  const auto now = m_clock();
  auto found = std::find_if(m_codes.begin(), m_codes.end(),
                            [&](const PageCode& c) { return same_secret(c.code, code); });
  bool spent = false;
  // Spent is tested before expired, so a code that is both reads as already used.
  if (found == m_codes.end() || code.empty()) {
    error = kPageCodeUnknown;
  } else if (found->spent) {
    error = kPageCodeSpent;
  } else if (!usable(*found, now)) {
    error = kPageCodeExpired;
  } else {
    found->spent = true;
    spent = true;
  }
  // This looks at the newest code, not the one presented. With A then B issued, spending A leaves
  // B usable and adds nothing; spending B issues C. A failed attempt after B expired also issues
  // C. Issuing may move the vector's elements, so `found` must not be used afterwards.
  if (!m_codes.empty() && !usable(m_codes.back(), now)) fresh_code = issue_page_code_locked();
  return spent;
}

BridgeSecrets::Exchange BridgeSecrets::exchange_page_code(std::string_view code) {
  Exchange out;
  std::lock_guard lock(m_mutex);
  if (spend_page_code_locked(code, out.error, out.fresh_code)) out.secret = m_main;
  return out;
}

BridgeSecrets::TabExchange BridgeSecrets::exchange_page_code_for_tab(std::string_view code,
                                                                    std::string_view browser_cookie) {
  TabExchange out;
  // Both values are drawn before the code is spent, so a failing random source throws while the
  // code is still good.
  std::string key = random_hex(32);
  std::string fresh_cookie = random_hex(32);
  std::lock_guard lock(m_mutex);
  if (!spend_page_code_locked(code, out.error, out.fresh_code)) return out;
  std::string cookie = std::move(fresh_cookie);
  // A cookie value that matches no session is ignored, not adopted. Tabs of one browser share a
  // cookie but each gets its own key.
  if (!browser_cookie.empty())
    for (const PageSession& s : m_sessions)
      if (same_secret(s.cookie, browser_cookie)) cookie = s.cookie;
  // `cookie` is already a copy here, so it survives even when the dropped session was the last one
  // holding it.
  if (m_sessions.size() >= kPageSessionLimit) m_sessions.erase(m_sessions.begin());
  m_sessions.push_back(PageSession{std::move(key), std::move(cookie)});
  out.session = m_sessions.back();
  return out;
}

std::optional<std::string> BridgeSecrets::page_session_label(std::string_view key, std::string_view cookie) const {
  if (key.empty() || cookie.empty()) return std::nullopt;
  std::lock_guard lock(m_mutex);
  // Both halves must match within one session: a key with another session's differing cookie is
  // refused.
  for (const PageSession& s : m_sessions)
    if (same_secret(s.key, key) && same_secret(s.cookie, cookie)) return "main";
  return std::nullopt;
}

}  // namespace quenza
