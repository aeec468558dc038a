#include <gtest/gtest.h>

#include "controlplane/accounts.hpp"
#include "controlplane/auth.hpp"
#include "controlplane/http.hpp"

namespace quenza::cp {
namespace {

TEST(ControlPlaneAuth, PasswordRecordsCarryTheirCostAndVerify) {
  KdfParams low{.log_n = 10, .r = 8, .p = 1};
  std::string record = hash_password("correct horse", low);
  EXPECT_EQ(record.rfind("scrypt$10$8$1$", 0), 0u) << record;
  EXPECT_EQ(record.size(), std::string("scrypt$10$8$1$").size() + 22 + 1 + 43);
  EXPECT_NE(hash_password("correct horse", low), record);  // a fresh salt each time
  EXPECT_TRUE(verify_password("correct horse", record));
  EXPECT_FALSE(verify_password("correct horsf", record));
  EXPECT_FALSE(verify_password("", record));

  std::string salt_and_hash = record.substr(std::string("scrypt$10$8$1$").size());
  for (const std::string& bad : {std::string(""), std::string("plain"), "scrypt$10$8$1$" + salt_and_hash + "$x",
                                "bcrypt$10$8$1$" + salt_and_hash, "scrypt$11$8$1$" + salt_and_hash,
                                "scrypt$99$8$1$" + salt_and_hash, "scrypt$$8$1$" + salt_and_hash,
                                "scrypt$10$8$1$" + salt_and_hash.substr(0, salt_and_hash.size() - 4)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verify_password("correct horse", bad));
  }
}

TEST(ControlPlaneAuth, TokensAreRandomBase64UrlAndStoredAsSha256) {
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ControlPlaneAuth, TenFailuresAMinuteBlockAnEmail) {
  SignInLimiter limiter;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(limiter.blocked("a@example.com", t0 + std::chrono::seconds(i)));
    limiter.failed("a@example.com", t0 + std::chrono::seconds(i));
  }
  EXPECT_TRUE(limiter.blocked("a@example.com", t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(limiter.blocked("b@example.com", t0 + std::chrono::seconds(10)));
  // The first failure leaves the window a minute after it was made.
  EXPECT_TRUE(limiter.blocked("a@example.com", t0 + std::chrono::milliseconds(59999)));
  EXPECT_FALSE(limiter.blocked("a@example.com", t0 + std::chrono::seconds(60)));
}

TEST(ControlPlaneAccounts, EmailRulesAndRoles) {
  EXPECT_EQ(normalize_email("  Ada@Example.COM \n"), "ada@example.com");
  struct Case {
    std::string email;
    bool valid;
  };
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
  EXPECT_EQ(role_for_segment("SMB"), std::nullopt);
  EXPECT_EQ(role_for_segment(""), std::nullopt);
}

TEST(ControlPlaneHttp, LoopbackOriginsOfAnyPort) {
  struct Case {
    std::string origin;
    bool loopback;
  };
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
  auto answer = [](const char* name) { return [name](Request&) { return Response::json(Json{{"route", name}}); }; };
  router.add(Route{"GET", "/collab/rooms/{id}/messages", answer("list")});
  router.add(Route{"POST", "/collab/rooms/{id}/messages", answer("send")});
  router.add(Route{"GET", "/health", answer("health"), false});

  auto m = router.match("POST", "/collab/rooms/r%201/messages");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(m.route->pattern, "/collab/rooms/{id}/messages");
  EXPECT_EQ(m.route->method, "POST");
  EXPECT_EQ(m.params, std::vector<std::string>{"r 1"});
  EXPECT_FALSE(router.match("GET", "/health").route->needs_token);

  auto other = router.match("DELETE", "/collab/rooms/r1/messages");
  EXPECT_EQ(other.route, nullptr);
  EXPECT_TRUE(other.path_known);
  for (const char* path : {"/collab/rooms//messages", "/collab/rooms/r1", "/health/", "", "health"}) {
    SCOPED_TRACE(path);
    auto none = router.match("GET", path);
    EXPECT_EQ(none.route, nullptr);
    EXPECT_FALSE(none.path_known);
  }
}

}  // namespace
}  // namespace quenza::cp
