/*
 * Checks sign-in and request handling piece by piece: password records and tokens, the sign-in
 * limiter, the rules for passwords, emails and roles, then body parsing, origins and routing. The
 * limiter tests pass the time in as an argument, so an hour of guessing runs without sleeping.
 * They ask blocked or wait first and then report the outcome with failed or succeeded, which is
 * what changes the limiter's state. Two limits overlap there, a bucket of tries for each client
 * and a growing delay on each account, so addresses and accounts are picked to show one at a time.
 */
#include <gtest/gtest.h>

#include <optional>

#include "controlplane/accounts.hpp"
#include "controlplane/auth.hpp"
#include "controlplane/http.hpp"
#include "support/many_keys.hpp"

namespace quenza::cp {
namespace {

TEST(ControlPlaneAuth, PasswordRecordsCarryTheirCostAndVerify) {
  // A low cost keeps the test quick; the record must name it, since verify_password gets nothing
  // but the password and the record.
  KdfParams low{.log_n = 10, .r = 8, .p = 1};
  std::string record = hash_password("correct horse", low);
  EXPECT_EQ(record.rfind("scrypt$10$8$1$", 0), 0u) << record;
  // 14 characters of prefix, 22 for the salt, a separator and 43 for the hash make 80. Unpadded
  // base64 needs 22 characters for 16 bytes and 43 for 32 bytes.
  EXPECT_EQ(record.size(), std::string("scrypt$10$8$1$").size() + 22 + 1 + 43);
  EXPECT_NE(hash_password("correct horse", low), record);  // a fresh salt each time
  EXPECT_TRUE(verify_password("correct horse", record));
  EXPECT_FALSE(verify_password("correct horsf", record));
  EXPECT_FALSE(verify_password("", record));

  // Cutting off the prefix lets the bad records below reuse a real salt and hash, so that each is
  // refused for the one thing changed in it.
  std::string salt_and_hash = record.substr(std::string("scrypt$10$8$1$").size());
  // In turn: empty, no fields, a field too many, another scheme, a cost the hash was not made
  // with, a cost far out of range, no cost, and a hash cut short. The cost of 99 has to be refused
  // before any hashing, as scrypt would need 2^99 blocks.
  for (const std::string& bad : {std::string(""), std::string("plain"), "scrypt$10$8$1$" + salt_and_hash + "$x",
                                "bcrypt$10$8$1$" + salt_and_hash, "scrypt$11$8$1$" + salt_and_hash,
                                "scrypt$99$8$1$" + salt_and_hash, "scrypt$$8$1$" + salt_and_hash,
                                "scrypt$10$8$1$" + salt_and_hash.substr(0, salt_and_hash.size() - 4)}) {
    SCOPED_TRACE(bad);
    // A malformed record has to give false; an exception would fail the test as well.
    EXPECT_FALSE(verify_password("correct horse", bad));
  }
}

TEST(ControlPlaneAuth, TokensAreRandomBase64UrlAndStoredAsSha256) {
  std::string a = random_token(), b = random_token();
  // 32 bytes come to 43 characters in base64 without padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The published SHA-256 test vector for "abc", in lowercase hex. The digest takes no salt, so
  // the same token gives the same digest each time.
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ControlPlaneAuth, TenFailuresBlockTheClientForEveryAccountUntilItsBucketRefills) {
  SignInLimiter limiter;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  // The failures alternate between two accounts, five each. That is too few to start a delay on
  // either account, so the block that follows can come only from the client's bucket of ten.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "a@example.com", t0));
    limiter.failed("10.0.0.1", i % 2 ? "a@example.com" : "b@example.com", t0);
  }
  EXPECT_TRUE(limiter.blocked("10.0.0.1", "a@example.com", t0));
  // An account without a single failure is blocked too, because the bucket belongs to the address.
  EXPECT_TRUE(limiter.blocked("10.0.0.1", "new@example.com", t0));
  // Other clients reach the same accounts.
  EXPECT_FALSE(limiter.blocked("10.0.0.2", "a@example.com", t0));
  // One more try after six seconds, then blocked again.
  EXPECT_TRUE(limiter.blocked("10.0.0.1", "a@example.com", t0 + std::chrono::milliseconds(5999)));
  // 5999 ms was still too early, so the bucket gains one try every six seconds, and the next
  // failure spends it at once.
  EXPECT_FALSE(limiter.blocked("10.0.0.1", "a@example.com", t0 + std::chrono::seconds(6)));
  limiter.failed("10.0.0.1", "a@example.com", t0 + std::chrono::seconds(6));
  EXPECT_TRUE(limiter.blocked("10.0.0.1", "a@example.com", t0 + std::chrono::seconds(6)));
  // Spraying goes on at one account every six seconds.
  int tried = 0;
  // The bucket is empty at 6 s and gains a try at 12 s, 18 s and so on up to 606 s: 600 / 6 = 100
  // tries. The end is inclusive, or the last one would be missed.
  for (auto t = t0 + std::chrono::seconds(6); t <= t0 + std::chrono::seconds(606); t += std::chrono::milliseconds(100)) {
    // The number moves on only after a try that went through, so each account fails once and no
    // account delay mixes with the bucket.
    std::string account = "user" + std::to_string(tried) + "@example.com";
    if (limiter.blocked("10.0.0.1", account, t)) continue;
    limiter.failed("10.0.0.1", account, t);
    ++tried;
  }
  EXPECT_EQ(tried, 100);
}

TEST(ControlPlaneAuth, OneClientAloneNeverLocksAnAccountOwnerOut) {
  SignInLimiter limiter;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  // A guesser at full speed for an hour.
  for (auto t = t0; t < t0 + std::chrono::hours(1); t += std::chrono::milliseconds(50)) {
    if (!limiter.blocked("10.0.0.1", "owner@example.com", t)) limiter.failed("10.0.0.1", "owner@example.com", t);
    // This address has not signed in before, so it has no special standing; it stays free because
    // one client's failures alone do not hold others. The assertion is fatal, to stop at the first
    // of 72,000 steps that fails.
    ASSERT_FALSE(limiter.blocked("192.168.1.5", "owner@example.com", t));
  }
}

TEST(ControlPlaneAuth, ManyClientsGuessingOneAccountWaitAGrowingDelayOfAtMostAMinute) {
  using std::chrono::seconds;
  SignInLimiter limiter;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  // A success makes this address a known one for the account, which the last check of the test
  // relies on.
  limiter.succeeded("192.168.1.5", "owner@example.com", t0);
  // Two clients' first three failures each are free; from then on every
  // client the account has not signed in from waits 1 s, 2 s, 4 s … after
  // the last failure.
  auto t = t0;
  for (int client = 0; client < 2; ++client)
    for (int i = 0; i < 3; ++i) {
      const std::string address = "10.0.1." + std::to_string(client);
      ASSERT_FALSE(limiter.blocked(address, "owner@example.com", t));
      limiter.failed(address, "owner@example.com", t);
    }
  // The asking address has no failures of its own, so the whole second comes from the account's
  // six failures.
  EXPECT_EQ(limiter.wait("10.0.9.9", "owner@example.com", t), seconds(1));
  // The delay belongs to the account under attack and does not follow the client to another one.
  EXPECT_EQ(limiter.wait("10.0.9.9", "other@example.com", t), seconds(0));
  // Six more clients each sit out the current delay and then fail: 1, 2, 4, 8, 16 and 32 s. The
  // next step would be 64 s, which the cap brings down to 60.
  for (int client = 2; client < 8; ++client) {
    t += limiter.wait("10.0.1.9", "owner@example.com", t);
    limiter.failed("10.0.1." + std::to_string(client), "owner@example.com", t);
  }
  EXPECT_EQ(limiter.wait("10.0.9.9", "owner@example.com", t), seconds(60));
  // The wait is what remains since the last failure, 60 - 59 = 1, and it is over at exactly 60 s.
  EXPECT_EQ(limiter.wait("10.0.9.9", "owner@example.com", t + seconds(59)), seconds(1));
  EXPECT_FALSE(limiter.blocked("10.0.9.9", "owner@example.com", t + seconds(60)));
  // The owner where they signed in before is not held by others' guesses.
  EXPECT_FALSE(limiter.blocked("192.168.1.5", "owner@example.com", t));
}

// The spray of many accounts from as many addresses: each round every
// address tries another account with one more password.
TEST(ControlPlaneAuth, ASprayOverManyAccountsFromManyAddressesIsSlowed) {
  SignInLimiter limiter;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  constexpr int kAccounts = 200;
  std::vector<int> guesses(kAccounts, 0);
  // An hour of rounds, one every ten seconds.
  for (int round = 0; round < 360; ++round) {
    const auto t = t0 + std::chrono::seconds(10 * round);
    for (int a = 0; a < kAccounts; ++a) {
      // The shift by round gives each address one account per round. One try in ten seconds is
      // slower than the bucket's refill of one in six, so the client limit does not interfere and
      // only the account delay can slow the spray.
      const std::string address = "127.0.1." + std::to_string((a + round) % kAccounts);
      const std::string account = "user" + std::to_string(a) + "@example.com";
      // A blocked try is not reported as a failure, so it neither counts as a guess nor extends
      // the delay.
      if (limiter.blocked(address, account, t)) continue;
      limiter.failed(address, account, t);
      ++guesses[a];
    }
  }
  // Unchecked, 360 guesses an account; held, six free ones, a ramp of
  // doubling delays and then one a minute.
  for (int a = 0; a < kAccounts; ++a) {
    SCOPED_TRACE(a);
    EXPECT_LE(guesses[a], 6 + 6 + 60);
    // The lower bound shows that accounts are slowed, not shut: about one guess a minute still
    // gets through.
    EXPECT_GE(guesses[a], 60);
  }
}

// Four clients guessing one known user's password for an hour as fast as
// their limits allow: the owner signs in from where they did before at any
// time, and from a new address a minute after the guessing stops.
TEST(ControlPlaneAuth, FourClientsCannotLockAKnownUserOut) {
  SignInLimiter limiter;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  limiter.succeeded("10.0.0.1", "owner@example.com", t0);
  int guesses = 0, late = 0;
  auto t = t0;
  for (; t < t0 + std::chrono::hours(1); t += std::chrono::milliseconds(250)) {
    for (int client = 0; client < 4; ++client) {
      const std::string address = "10.0.2." + std::to_string(client);
      if (limiter.blocked(address, "owner@example.com", t)) continue;
      limiter.failed(address, "owner@example.com", t);
      ++guesses;
      // Ten minutes in, the ramp is over. The 50 minutes left allow 50 guesses at one a minute,
      // and one more for where the first of them falls.
      if (t >= t0 + std::chrono::minutes(10)) ++late;
    }
    // Checked at every step, also right after a failure, when the delay for unknown addresses is
    // at its longest.
    ASSERT_FALSE(limiter.blocked("10.0.0.1", "owner@example.com", t));
  }
  // Six free ones and a ramp of doubling delays, then one a minute.
  EXPECT_LE(guesses, 6 + 6 + 60);
  EXPECT_LE(late, 51);
  EXPECT_TRUE(limiter.blocked("10.0.0.9", "owner@example.com", t));
  // The last failure is no later than t, so a full kMaxDelay after t outlasts any delay it began.
  EXPECT_FALSE(limiter.blocked("10.0.0.9", "owner@example.com", t + SignInLimiter::kMaxDelay));
  // Signing in there forgets its own failures and makes it known.
  limiter.succeeded("10.0.0.9", "owner@example.com", t + SignInLimiter::kMaxDelay);
  limiter.failed("10.0.2.0", "owner@example.com", t + SignInLimiter::kMaxDelay);
  EXPECT_FALSE(limiter.blocked("10.0.0.9", "owner@example.com", t + SignInLimiter::kMaxDelay));
}

TEST(ControlPlaneAuth, OneClientGuessingOneAccountWaitsLongerAfterEachFailure) {
  using std::chrono::seconds;
  SignInLimiter limiter;
  auto t = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  // The first ten tries use up the bucket, so the wait afterwards is the six seconds until its
  // next refill.
  for (int i = 0; i < 10; ++i) {
    t += limiter.wait("10.0.0.1", "ada@example.com", t);
    limiter.failed("10.0.0.1", "ada@example.com", t);
  }
  // Its bucket is empty too (6 s); its own delay on the account passes it.
  EXPECT_EQ(limiter.wait("10.0.0.1", "ada@example.com", t), seconds(6));
  // wait gives the longer of the two limits. Counting back from 8 s, the client's own delay is 2 s
  // and 4 s after the first two of these failures, hidden behind the bucket's 6 s; then it shows
  // as 8, 16 and 32 s, and 64 s is capped at 60.
  for (auto want : {seconds(6), seconds(6), seconds(8), seconds(16), seconds(32), seconds(60), seconds(60)}) {
    t += limiter.wait("10.0.0.1", "ada@example.com", t);
    limiter.failed("10.0.0.1", "ada@example.com", t);
    EXPECT_EQ(limiter.wait("10.0.0.1", "ada@example.com", t), want);
  }
  // Its other accounts do not wait (its bucket filled meanwhile), and the
  // account's record is gone a quarter of an hour after the last failure.
  EXPECT_EQ(limiter.wait("10.0.0.1", "bob@example.com", t), seconds(0));
  EXPECT_EQ(limiter.wait("10.0.0.1", "ada@example.com", t + SignInLimiter::kForgetAfter), seconds(0));
}

TEST(ControlPlaneAccounts, NewPasswordRules) {
  struct Case {
    std::string password;
    std::optional<std::string> problem;
  };
  const std::string too_short = "Password must be at least 8 characters";
  const std::string plain = "Password must not be only blanks or one repeated character";
  const std::string common = "This password is too common — choose another";
  const std::string pattern = "Password must not be a short pattern repeated, like abcabcabc";
  const std::string email_name = "Password must not contain the name of your email address";
  // Length counts characters, not bytes: "äöüäöüä" is seven characters in 14 bytes. A lone
  // repeated character is reported as plain, not as a pattern, and a pattern still counts when its
  // last repeat is cut, as in "abcabcab". Common passwords and the email name match in any case,
  // but only the whole part before the @ counts, so "lovelace and ada" passes.
  for (const Case& c : {Case{"correct horse", std::nullopt}, Case{"aaaaaaab", std::nullopt},
                        Case{"  a      ", std::nullopt}, Case{"äöüßäöüx", std::nullopt},
                        Case{"abcabcabc", pattern}, Case{"AbcAbcAbc", pattern}, Case{"abcabcab", pattern},
                        Case{"äöüäöüäö", pattern}, Case{"12121212", pattern}, Case{"abcdabce", std::nullopt},
                        Case{"ada.lovelace@example.com", email_name}, Case{"my ADA.Lovelace pw", email_name},
                        Case{"lovelace and ada", std::nullopt},
                        Case{"1234567", too_short}, Case{"äöüäöüä", too_short}, Case{"", too_short},
                        Case{"        ", plain}, Case{"\t\t\t\t\n\n\n\n", plain}, Case{"aaaaaaaaaa", plain},
                        Case{"AAAAAAAA", plain}, Case{"€€€€€€€€", plain}, Case{"password", common},
                        Case{"Password1", common}, Case{"12345678", common}, Case{"QWERTYUIOP", common},
                        Case{"password12!", std::nullopt}}) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(password_problem(c.password, "ada.lovelace@example.com"), c.problem);
  }
}

TEST(ControlPlaneHttp, BodiesAreReadInFullAndRefuseNul) {
  Request req;
  // The extra member names a key in the numbered range, so the size stays 20000 and its value is
  // the one read back.
  req.body = testing::many_keys_object(20000, R"("k00005":"last")");
  Json read = req.json_body();
  EXPECT_EQ(read.size(), 20000u);
  EXPECT_EQ(read["k00005"], "last");
  EXPECT_EQ(read.begin().key(), "k00000");
  EXPECT_EQ(read["k19999"], 9);

  struct Case {
    std::string body, error;
  };
  // An escaped NUL is valid JSON and is refused separately, whether in a value, deep in a nested
  // one or in a key. A raw NUL byte is a syntax error; the explicit length of 10 keeps it in the
  // string, which would otherwise end there. "[1]" parses but is not an object.
  for (const Case& c : {Case{R"({"a":"x\u0000y"})", "Text must not contain NUL"},
                        Case{R"({"a":[1,{"b":["\u0000"]}]})", "Text must not contain NUL"},
                        Case{R"({"a\u0000":1})", "Text must not contain NUL"},
                        Case{std::string("{\"a\":\"x\0\"}", 10), "Invalid JSON"},
                        Case{"[1]", "Invalid JSON"}, Case{"{", "Invalid JSON"}}) {
    SCOPED_TRACE(c.body);
    req.body = c.body;
    try {
      req.json_body();
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The encoded NUL is refused when its own parameter is read; x in the same query stays readable.
  req.query = "state=a%00b&x=1";
  EXPECT_THROW(req.query_param("state"), HttpError);
  EXPECT_EQ(req.query_param("x"), "1");
}

TEST(ControlPlaneAccounts, EmailRulesAndRoles) {
  EXPECT_EQ(normalize_email("  Ada@Example.COM \n"), "ada@example.com");
  struct Case {
    std::string email;
    bool valid;
  };
  // A valid address has one @ with text before it and a dotted domain without empty labels. Blanks
  // and angle brackets are refused, letters outside ASCII are not.
  for (const Case& c : {Case{"ada@example.com", true}, Case{"a.b+c@sub.example.co", true},
                        Case{"jürgen@example.de", true}, Case{"", false}, Case{"ada", false},
                        Case{"@example.com", false}, Case{"ada@", false}, Case{"ada@example", false},
                        Case{"ada@@example.com", false}, Case{"a@b@example.com", false},
                        Case{"ada lovelace@example.com", false}, Case{"ada@example..com", false},
                        Case{"ada@.example.com", false}, Case{"ada@example.com.", false},
                        Case{"<ada@example.com>", false}}) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(is_valid_email(c.email), c.valid);
  }
  EXPECT_EQ(role_for_segment("smb"), "admin");
  EXPECT_EQ(role_for_segment("it"), "admin");
  EXPECT_EQ(role_for_segment("school"), "teacher");
  EXPECT_EQ(role_for_segment("personal"), "member");
  // Segments match by exact case, and an unknown one gives no role instead of a default.
  EXPECT_EQ(role_for_segment("SMB"), std::nullopt);
  EXPECT_EQ(role_for_segment(""), std::nullopt);
}

TEST(ControlPlaneHttp, LoopbackOriginsOfAnyPort) {
  struct Case {
    std::string origin;
    bool loopback;
  };
  // The host has to match as a whole, since a prefix test would accept "127.0.0.1.evil.example". A
  // colon must be followed by a numeric port, and nothing may come after it.
  for (const Case& c : {Case{"http://127.0.0.1:5173", true}, Case{"http://127.0.0.1", true},
                        Case{"http://localhost:1", true}, Case{"https://localhost:8443", true},
                        Case{"http://[::1]:9000", true}, Case{"http://127.0.0.1.evil.example", false},
                        Case{"http://localhost.evil.example:80", false}, Case{"http://evil.example", false},
                        Case{"http://127.0.0.1:abc", false}, Case{"http://127.0.0.1:", false},
                        Case{"file://", false}, Case{"null", false}, Case{"", false},
                        Case{"http://127.0.0.1:80/path", false}}) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_loopback_origin(c.origin), c.loopback);
  }
}

TEST(ControlPlaneHttp, RoutesMatchPlaceholdersAndTellAnotherMethodFromAnUnknownPath) {
  Router router;
  // Builds a handler that answers with its route's name. The tests only match and do not call it.
  auto answer = [](const char* name) { return [name](Request&) { return Response::json(Json{{"route", name}}); }; };
  router.add(Route{"GET", "/collab/rooms/{id}/messages", answer("list")});
  router.add(Route{"POST", "/collab/rooms/{id}/messages", answer("send")});
  router.add(Route{"GET", "/health", answer("health"), false});

  // The placeholder's value is decoded on the way out, "r%201" becoming "r 1".
  auto m = router.match("POST", "/collab/rooms/r%201/messages");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(m.route->pattern, "/collab/rooms/{id}/messages");
  EXPECT_EQ(m.route->method, "POST");
  EXPECT_EQ(m.params, std::vector<std::string>{"r 1"});
  EXPECT_FALSE(router.match("GET", "/health").route->needs_token);

  auto other = router.match("DELETE", "/collab/rooms/r1/messages");
  EXPECT_EQ(other.route, nullptr);
  // No route is returned, yet path_known tells the caller that the path exists under another
  // method.
  EXPECT_TRUE(other.path_known);
  // A placeholder needs at least one character, and a trailing slash or a missing leading one
  // makes a different path.
  for (const char* path : {"/collab/rooms//messages", "/collab/rooms/r1", "/health/", "", "health"}) {
    SCOPED_TRACE(path);
    auto none = router.match("GET", path);
    EXPECT_EQ(none.route, nullptr);
    EXPECT_FALSE(none.path_known);
  }
}

}  // namespace
}  // namespace quenza::cp
