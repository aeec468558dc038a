/*
 * Exercises the store of credentials by which windows and browser tabs prove who they are. A
 * window holds a lasting secret that maps to its label, and a ticket stands for a label once and
 * briefly. A page code is traded once, either for the main secret or, by a tab, for a key and
 * cookie that work as a pair. An exchange can return the fresh code that the next one needs, so
 * the tests chain their calls and the order of steps matters. Lifetimes are measured on a clock
 * handed in at construction, which lets a test pass them without sleeping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge_secrets.hpp"

namespace quenza {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct ManualClock {
  // An hour past zero, so the first reading differs from a default time_point.
  Clock::time_point now = Clock::time_point{} + 1h;
  BridgeSecrets::Clock fn() {
    // The function keeps a pointer to this object, so the clock must outlive the BridgeSecrets
    // that reads it and must not move; the tests declare it first for that reason.
    return [this] { return now; };
  }
};

// Capitals do not count as hex here. The size is in characters, two to a byte: 64 characters are
// 32 bytes.
bool is_hex(const std::string& s, std::size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(BridgeSecrets, WindowSecretsNameTheirWindow) {
  BridgeSecrets secrets;
  EXPECT_TRUE(is_hex(secrets.main_secret(), 64));
  // Asking for "main" hands back the secret that already exists. For another label a second call
  // replaces the old secret, as the orb shows below.
  EXPECT_EQ(secrets.add_window_secret("main"), secrets.main_secret());
  const std::string orb = secrets.add_window_secret("talk-orb");
  EXPECT_TRUE(is_hex(orb, 64));
  struct Case {
    const char* what;
    std::string secret;
    std::optional<std::string> label;
  };
  // A secret one character short and a well-formed one of the right length both fail, so neither a
  // partial match nor the right shape is enough.
  for (const Case& c : std::vector<Case>{{"main", secrets.main_secret(), "main"},
                                         {"orb", orb, "talk-orb"},
                                         {"empty", "", std::nullopt},
                                         {"a prefix", secrets.main_secret().substr(0, 63), std::nullopt},
                                         {"another", std::string(64, '0'), std::nullopt}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(secrets.label_for(c.secret), c.label);
  }
  // A window made again gets a new secret; the old one is gone.
  const std::string again = secrets.add_window_secret("talk-orb");
  EXPECT_NE(again, orb);
  EXPECT_EQ(secrets.label_for(orb), std::nullopt);
  EXPECT_EQ(secrets.label_for(again), "talk-orb");
  secrets.remove_window_secret("talk-orb");
  EXPECT_EQ(secrets.label_for(again), std::nullopt);
  EXPECT_EQ(secrets.label_for(secrets.main_secret()), "main");
}

TEST(BridgeSecrets, TicketsOpenOnceWithinTheirLifetime) {
  ManualClock clock;
  BridgeSecrets secrets(BridgeSecrets::kPageCodeLifetime, clock.fn());
  struct Case {
    const char* what;
    std::chrono::seconds wait;
    std::optional<std::string> label;
  };
  // The clock runs on from case to case, but each case issues its own ticket, so the wait is that
  // ticket's age. The end is exclusive: an age equal to the lifetime is already too old.
  for (const Case& c : std::vector<Case>{{"at once", 0s, "main"},
                                         {"just in time", BridgeSecrets::kTicketLifetime - 1s, "main"},
                                         {"at its end", BridgeSecrets::kTicketLifetime, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    std::string ticket = secrets.issue_ticket("main");
    EXPECT_TRUE(is_hex(ticket, 64));
    clock.now += c.wait;
    EXPECT_EQ(secrets.redeem_ticket(ticket), c.label);
    // A second try at the same instant fails, which shows the first one used the ticket up and not
    // the clock.
    EXPECT_EQ(secrets.redeem_ticket(ticket), std::nullopt);
  }
  // A closed window's tickets go with its secret; the oldest ticket makes
  // room past the limit.
  std::string orb = secrets.issue_ticket("talk-orb");
  // This store never made a secret for "talk-orb", yet the call still drops the ticket: tickets
  // are found by their label.
  secrets.remove_window_secret("talk-orb");
  EXPECT_EQ(secrets.redeem_ticket(orb), std::nullopt);
  std::vector<std::string> tickets;
  // The bound is inclusive, so one ticket more than the limit is issued and just the first is
  // pushed out. The millisecond steps give each ticket its own age, and together they must stay
  // within the lifetime for tickets[1] to be redeemed below.
  for (std::size_t i = 0; i <= BridgeSecrets::kTicketLimit; ++i) {
    tickets.push_back(secrets.issue_ticket("main"));
    clock.now += 1ms;
  }
  EXPECT_EQ(secrets.redeem_ticket(tickets.front()), std::nullopt);
  EXPECT_EQ(secrets.redeem_ticket(tickets[1]), "main");
  EXPECT_EQ(secrets.redeem_ticket(tickets.back()), "main");
  EXPECT_EQ(secrets.redeem_ticket(""), std::nullopt);
}

TEST(BridgeSecrets, PageCodesAreGoodOnceAndTheNewestIsReplacedWhenUsedUp) {
  constexpr auto kLifetime = 10min;
  struct Step {
    const char* what;
    // A function and not a string, because the fresh codes come into being while the steps run.
    std::function<std::string(const std::vector<std::string>& codes)> code;  // given the codes so far
    std::chrono::seconds wait;  // before the exchange
    bool good;
    std::string_view error;
    bool fresh;  // a replacement for the newest code is made
  };
  auto newest = [](const std::vector<std::string>& codes) { return codes.back(); };
  auto first = [](const std::vector<std::string>& codes) { return codes.front(); };
  // The steps share one store and one clock, so their order is part of the test. The first step
  // spends code 0 and brings code 1; code 1 is used a second before its end and brings code 2;
  // code 2 waits the full lifetime, is refused as expired and still brings code 3, which the last
  // step uses. The refusals between them wait 0s and bring no code.
  const std::vector<Step> steps = {
      {"the printed code", newest, 0s, true, "", true},
      {"the same code again", first, 0s, false, BridgeSecrets::kPageCodeSpent, false},
      {"a code never given out", [](auto&) { return std::string(32, '0'); }, 0s, false,
       BridgeSecrets::kPageCodeUnknown, false},
      {"an empty code", [](auto&) { return std::string(); }, 0s, false, BridgeSecrets::kPageCodeUnknown, false},
      {"the secret itself", [](auto&) { return std::string("secret"); }, 0s, false,
       BridgeSecrets::kPageCodeUnknown, false},
      {"the fresh code just in time", newest, kLifetime - 1s, true, "", true},
      {"the next fresh code too late", newest, kLifetime, false, BridgeSecrets::kPageCodeExpired, true},
      {"its replacement", newest, 0s, true, "", true},
  };
  ManualClock clock;
  BridgeSecrets secrets(kLifetime, clock.fn());
  std::vector<std::string> codes{secrets.issue_page_code()};
  EXPECT_TRUE(is_hex(codes.front(), 32));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.now += step.wait;
    BridgeSecrets::Exchange out = secrets.exchange_page_code(step.code(codes));
    EXPECT_EQ(out.secret, step.good ? std::optional<std::string>(secrets.main_secret()) : std::nullopt);
    EXPECT_EQ(out.error, step.error);
    EXPECT_EQ(out.fresh_code.has_value(), step.fresh);
    if (out.fresh_code) {
      EXPECT_TRUE(is_hex(*out.fresh_code, 32));
      // A replacement must differ from all codes so far; adding it to the list makes it what the
      // newest lambda picks next.
      EXPECT_EQ(std::find(codes.begin(), codes.end(), *out.fresh_code), codes.end());
      codes.push_back(*out.fresh_code);
    }
  }
}

TEST(BridgeSecrets, PageCodesAreKeptUpToTheLimit) {
  BridgeSecrets secrets;
  // Without any printed code an exchange makes none.
  EXPECT_EQ(secrets.exchange_page_code("x").fresh_code, std::nullopt);
  std::vector<std::string> codes;
  // One code more than the limit, so the first is forgotten altogether and is reported as unknown,
  // not as spent.
  for (std::size_t i = 0; i <= BridgeSecrets::kPageCodeLimit; ++i) codes.push_back(secrets.issue_page_code());
  EXPECT_EQ(secrets.exchange_page_code(codes.front()).error, BridgeSecrets::kPageCodeUnknown);
  // An older code still good works and leaves the newest one as it is.
  BridgeSecrets::Exchange older = secrets.exchange_page_code(codes[1]);
  EXPECT_EQ(older.secret, secrets.main_secret());
  EXPECT_EQ(older.fresh_code, std::nullopt);
  // A used code is still remembered, which is what lets the store tell spent from unknown.
  EXPECT_EQ(secrets.exchange_page_code(codes[1]).error, BridgeSecrets::kPageCodeSpent);
}

// A browser tab's exchange gives a page session, never the secret: a key
// good only beside its cookie; the browser's next tab keeps the cookie it
// holds and gets a key of its own, and a refused code gives no session.
TEST(BridgeSecrets, ATabTradesItsCodeForAPageSession) {
  BridgeSecrets secrets;
  const std::string first_code = secrets.issue_page_code();
  // An empty cookie means the browser holds none yet, so the store makes one.
  BridgeSecrets::TabExchange first = secrets.exchange_page_code_for_tab(first_code, "");
  ASSERT_TRUE(first.session);
  const BridgeSecrets::PageSession one = *first.session;
  EXPECT_TRUE(is_hex(one.key, 64));
  EXPECT_TRUE(is_hex(one.cookie, 64));
  EXPECT_NE(one.key, secrets.main_secret());
  EXPECT_NE(one.cookie, secrets.main_secret());
  EXPECT_TRUE(first.fresh_code);
  EXPECT_EQ(secrets.page_session_label(one.key, one.cookie), "main");
  // The two lookups are separate: neither half of a page session passes as a window secret.
  EXPECT_EQ(secrets.label_for(one.key), std::nullopt);
  EXPECT_EQ(secrets.label_for(one.cookie), std::nullopt);
  // Each half alone, the halves swapped, the key in both places, and the main secret in place of
  // the key: none may pass as a pair.
  for (auto [key, cookie] : std::vector<std::pair<std::string, std::string>>{
           {one.key, ""}, {"", one.cookie}, {one.cookie, one.key}, {one.key, one.key}, {secrets.main_secret(), one.cookie}}) {
    SCOPED_TRACE(key + " / " + cookie);
    EXPECT_EQ(secrets.page_session_label(key, cookie), std::nullopt);
  }
  // The same browser, another tab: the cookie it holds stays the same.
  BridgeSecrets::TabExchange second = secrets.exchange_page_code_for_tab(*first.fresh_code, one.cookie);
  ASSERT_TRUE(second.session);
  EXPECT_EQ(second.session->cookie, one.cookie);
  EXPECT_NE(second.session->key, one.key);
  EXPECT_EQ(secrets.page_session_label(one.key, one.cookie), "main");
  EXPECT_EQ(secrets.page_session_label(second.session->key, one.cookie), "main");
  // A cookie the app never gave out is not adopted.
  BridgeSecrets::TabExchange third = secrets.exchange_page_code_for_tab(*second.fresh_code, std::string(64, 'f'));
  ASSERT_TRUE(third.session);
  EXPECT_NE(third.session->cookie, std::string(64, 'f'));
  // A key belongs to the cookie it was issued beside; a valid cookie of another session does not
  // open it.
  EXPECT_EQ(secrets.page_session_label(one.key, third.session->cookie), std::nullopt);
  // A spent code gives no session.
  BridgeSecrets::TabExchange spent = secrets.exchange_page_code_for_tab(first_code, one.cookie);
  EXPECT_FALSE(spent.session);
  // A cookie the store knows does not make up for a used code.
  EXPECT_EQ(spent.error, BridgeSecrets::kPageCodeSpent);
  // Past the limit the oldest session is forgotten.
  std::string code = *third.fresh_code;
  // These sessions come on top of the three above, so the first one falls out. Each turn pays with
  // the fresh code of the turn before, since a code works once.
  for (std::size_t i = 0; i < BridgeSecrets::kPageSessionLimit; ++i) {
    BridgeSecrets::TabExchange more = secrets.exchange_page_code_for_tab(code, "");
    ASSERT_TRUE(more.session);
    code = *more.fresh_code;
  }
  EXPECT_EQ(secrets.page_session_label(one.key, one.cookie), std::nullopt);
}

}  // namespace
}  // namespace quenza
