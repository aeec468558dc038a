#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenza {

// What the bridge recognises a window by: the main window's secret, the
// secret of every other window bound to its label, the one-time tickets
// that open a window's /events socket, the single-use codes of the printed
// page address, which a tool exchanges once for the main window's secret and
// a browser tab for a page session, and those page sessions. Secrets,
// tickets, codes and sessions are compared in constant time. Safe to use
// from several threads.
class BridgeSecrets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An event ticket is spent at once by the page that asked for it.
  static constexpr std::chrono::seconds kTicketLifetime{30};
  static constexpr std::size_t kTicketLimit = 64;
  // A page code nobody exchanged by then is refused; the terminal then gets
  // a fresh one on the next attempt.
  static constexpr std::chrono::minutes kPageCodeLifetime{10};
  // Spent and expired codes are remembered, so that their refusal can say
  // why, up to this many codes in all (older ones read as unknown).
  static constexpr std::size_t kPageCodeLimit = 64;
  // Page sessions kept; past this the oldest is forgotten.
  static constexpr std::size_t kPageSessionLimit = 64;

  static constexpr std::string_view kPageCodeSpent =
      "This address was already used: open the newest address in the terminal where Quenza runs.";
  static constexpr std::string_view kPageCodeExpired =
      "This address has expired: open the newest address in the terminal where Quenza runs.";
  static constexpr std::string_view kPageCodeUnknown =
      "This address is not valid: open the newest address in the terminal where Quenza runs.";

  explicit BridgeSecrets(std::chrono::milliseconds page_code_lifetime = kPageCodeLifetime,
                         Clock clock = std::chrono::steady_clock::now);

  // 256 random bits in hex, made once.
  const std::string& main_secret() const { return m_main; }

  // A new secret bound to `label` (replacing an earlier one of that label);
  // "main" keeps its secret and gets it back.
  std::string add_window_secret(std::string label);
  // Forgets the label's secret and its tickets.
  void remove_window_secret(std::string_view label);
  // The window label a secret belongs to.
  std::optional<std::string> label_for(std::string_view secret) const;

  // A ticket (256 random bits in hex) that opens /events once as `label`;
  // the oldest is dropped past kTicketLimit.
  std::string issue_ticket(const std::string& label);
  // The ticket's label, spending it; nullopt when unknown or expired.
  std::optional<std::string> redeem_ticket(std::string_view ticket);

  // A new code (128 random bits in hex) for the main window's page address;
  // it becomes the newest code handed out.
  std::string issue_page_code();

  struct Exchange {
    // The main window's secret, when the code was good; it is then spent.
    std::optional<std::string> secret;
    // Otherwise why not: kPageCodeSpent, kPageCodeExpired or kPageCodeUnknown.
    std::string_view error;
    // Set when the newest code handed out can no longer be used (this
    // exchange spent it, or it has expired): its replacement, now the
    // newest, for the caller to hand out.
    std::optional<std::string> fresh_code;
  };
  Exchange exchange_page_code(std::string_view code);

  // What a browser tab holds instead of the secret, in two halves that are
  // good only together (as the main window): `key` in its session storage,
  // which the browser writes to its profile, sent where a secret would be;
  // `cookie` in a session cookie that the page's scripts cannot read and
  // that the browser keeps in memory, but sends to every port of the host.
  // So neither the profile nor another loopback server alone holds a
  // working credential, and the secret itself never reaches the browser.
  struct PageSession {
    std::string key;
    std::string cookie;
  };
  struct TabExchange {
    // When the code was good; it is then spent.
    std::optional<PageSession> session;
    std::string_view error;
    std::optional<std::string> fresh_code;
  };
  // The page-code exchange of a browser tab: a new key, bound to the
  // browser's cookie when `browser_cookie` is one this app gave out (so the
  // browser's other tabs keep theirs), else to a new one.
  TabExchange exchange_page_code_for_tab(std::string_view code, std::string_view browser_cookie);
  // "main" for a key together with the cookie it is bound to.
  std::optional<std::string> page_session_label(std::string_view key, std::string_view cookie) const;

 private:
  struct Ticket {
    std::string ticket;
    std::string label;
    std::chrono::steady_clock::time_point expires;
  };
  struct PageCode {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    bool spent = false;
  };

  // Under m_mutex.
  std::string issue_page_code_locked();
  // Spends `code` when it is good; otherwise says why not. Either way sets
  // `fresh_code` when the newest code can no longer be used.
  bool spend_page_code_locked(std::string_view code, std::string_view& error,
                              std::optional<std::string>& fresh_code);
  bool usable(const PageCode& code, std::chrono::steady_clock::time_point now) const;

  const std::chrono::milliseconds m_code_lifetime;
  const Clock m_clock;
  const std::string m_main;

  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_windows;  // label, secret
  std::vector<Ticket> m_tickets;
  std::vector<PageCode> m_codes;  // oldest first; the last one is the newest
  std::vector<PageSession> m_sessions;  // oldest first
};

}  // namespace quenza
