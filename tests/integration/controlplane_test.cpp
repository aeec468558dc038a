// The control-plane service driven over loopback: the real executable, a
// temporary data directory and a low password-hash cost.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "db/sqlite.hpp"
#include "support/controlplane_process.hpp"
#include "support/many_keys.hpp"
#include "support/postgres_env.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace quenza::testing {
namespace {

// Checks the service from outside: statuses, exact error bodies, headers, stored rows and the exit
// status. Helpers build sign-up bodies, compare replies and write raw requests from a chosen
// loopback address, so limits that depend on the client can be met from one machine. A test that
// needs a running service starts its own, so accounts, sessions and failure counts do not leak
// between tests. Inside a test they do add up, and the order of the requests decides the answers.
// Where minutes or days must pass, the service's clock is moved in test mode.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Fills in a sign-up that is valid as it stands, so that a caller spoils just the one field it
// wants refused. The fixed display and organisation names are compared again in the tests below.
Json signup_body(const std::string& email, const std::string& segment,
                 const std::string& password = "correct horse") {
  return Json{{"email", email},
              {"password", password},
              {"displayName", "Ada Lovelace"},
              {"segment", segment},
              {"orgName", "Analytical Engines"}};
}

// Returns the whole reply, from which callers take the token or the organisation's id. A failed
// sign-up is recorded but does not stop the test here.
Json sign_up(const ControlPlaneProcess& cp, const std::string& email, const std::string& segment = "smb") {
  auto reply = cp.request("POST", "/auth/signup", signup_body(email, segment));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json_of(reply);
}

// The body must equal the serialised object byte for byte, so a detail added to an error is a
// failure too.
void expect_error(const HttpReply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, Json({{"error", text}}).dump());
}

// Checks the answer shared by sign-up, password sign-in and a finished Google sign-in. The keys
// are compared as a sequence, so an added, missing or moved key fails. The setting appears both at
// the top and inside the organisation, and both must start as false.
void expect_auth_result(const Json& r, const std::string& role, const std::string& segment) {
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"token", "role", "user", "org", "membersCanViewCompanyKb"}));
  EXPECT_EQ(r["role"], role);
  EXPECT_EQ(keys_of(r["user"]), (std::vector<std::string>{"id", "email", "displayName", "segment"}));
  EXPECT_EQ(keys_of(r["org"]), (std::vector<std::string>{"id", "name", "segment", "membersCanViewCompanyKb"}));
  EXPECT_EQ(r["user"]["segment"], segment);
  EXPECT_EQ(r["org"]["segment"], segment);
  EXPECT_EQ(r["org"]["membersCanViewCompanyKb"], false);
  EXPECT_EQ(r["membersCanViewCompanyKb"], false);
  EXPECT_EQ(r["token"].get<std::string>().size(), 43u);  // 32 bytes, base64url
}

// Runs each account type through sign-up, sign-in and /me, and holds the three answers against
// each other.
TEST(ControlPlane, SignUpLoginAndMeGiveTheRoleOfTheAccountType) {
  ControlPlaneProcess cp;
  struct Case {
    std::string segment, role;
  };
  for (const Case& c : {Case{"school", "teacher"}, Case{"smb", "admin"}, Case{"it", "admin"},
                        Case{"personal", "member"}}) {
    SCOPED_TRACE(c.segment);
    std::string email = c.segment + "@example.com";
    Json body = signup_body("  " + c.segment + "@Example.COM ", c.segment);
    auto reply = cp.request("POST", "/auth/signup", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json signed_up = json_of(reply);
    expect_auth_result(signed_up, c.role, c.segment);
    EXPECT_EQ(signed_up["user"]["email"], email);
    EXPECT_EQ(signed_up["user"]["displayName"], "Ada Lovelace");
    EXPECT_EQ(signed_up["org"]["name"], "Analytical Engines");

    Json login_body = {{"email", email}, {"password", "correct horse"}};
    auto login = cp.request("POST", "/auth/login", login_body);
    ASSERT_EQ(login.status, 200) << login.body;
    Json logged_in = json_of(login);
    expect_auth_result(logged_in, c.role, c.segment);
    // Each sign-in makes a session of its own; the later tests on signing out rest on this.
    EXPECT_NE(logged_in["token"], signed_up["token"]);
    EXPECT_EQ(logged_in["user"], signed_up["user"]);

    auto me = cp.request("GET", "/me", std::nullopt, logged_in["token"]);
    ASSERT_EQ(me.status, 200) << me.body;
    Json m = json_of(me);
    // Unlike the sign-in answers, /me does not give the token back, and it has the role last.
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"user", "org", "membersCanViewCompanyKb", "role"}));
    EXPECT_EQ(m["user"], signed_up["user"]);
    EXPECT_EQ(m["org"], signed_up["org"]);
    EXPECT_EQ(m["role"], c.role);
  }
}

// Each row is meant to break one rule, so that its text shows which check refused it.
TEST(ControlPlane, RefusalsCarryTheirStatusAndText) {
  ControlPlaneProcess cp;
  // Serves the rows that need an existing address or a valid token. An empty token in a row means
  // that no Authorization header is sent.
  Json account = sign_up(cp, "taken@example.com");
  std::string token = account["token"];
  struct Case {
    std::string name, method, path, body, token;
    int status;
    std::string error;
  };
  // Gives the braced lists in the rows a Json parameter to turn into; a row may instead hold raw
  // text, as the broken JSON does.
  auto body = [](const Json& j) { return j.dump(); };
  // The rows are chosen near the edges. Seven umlauts take 14 bytes, so refusing them shows that
  // characters are counted; "abcabcabc" has nine, so it passes the length rule and meets the one
  // on patterns. The name with a NUL is built with its length, 5, or it would end at "Ada". A
  // wrong password and an unknown address must get the same answer. The blank body is one byte
  // over 1 MiB and must be refused for its size, not as bad JSON.
  const std::vector<Case> cases = {
      {"taken e-mail", "POST", "/auth/signup", body(signup_body(" TAKEN@example.com", "smb")), "", 409,
       "Account already exists"},
      {"short password", "POST", "/auth/signup", body(signup_body("a@example.com", "smb", "1234567")), "",
       400, "Password must be at least 8 characters"},
      {"seven characters in fourteen bytes", "POST", "/auth/signup",
       body(signup_body("a@example.com", "smb", "äöüäöüä")), "", 400,
       "Password must be at least 8 characters"},
      {"eight blanks", "POST", "/auth/signup", body(signup_body("a@example.com", "smb", "        ")), "", 400,
       "Password must not be only blanks or one repeated character"},
      {"white space of several kinds", "POST", "/auth/signup",
       body(signup_body("a@example.com", "smb", " \t \n \u3000  ")), "", 400,
       "Password must not be only blanks or one repeated character"},
      {"one letter ten times", "POST", "/auth/signup", body(signup_body("a@example.com", "smb", "aaaaaaaaaa")), "",
       400, "Password must not be only blanks or one repeated character"},
      {"one letter in two bytes", "POST", "/auth/signup", body(signup_body("a@example.com", "smb", "ääääääää")), "",
       400, "Password must not be only blanks or one repeated character"},
      {"a common password", "POST", "/auth/signup", body(signup_body("a@example.com", "smb", "password1")), "", 400,
       "This password is too common — choose another"},
      {"a common password in capitals", "POST", "/auth/signup",
       body(signup_body("a@example.com", "smb", "QWERTY123")), "", 400,
       "This password is too common — choose another"},
      {"a pattern repeated", "POST", "/auth/signup", body(signup_body("a@example.com", "smb", "abcabcabc")), "", 400,
       "Password must not be a short pattern repeated, like abcabcabc"},
      {"the e-mail as password", "POST", "/auth/signup",
       body(signup_body("ada.lovelace@example.com", "smb", "ada.lovelace@example.com")), "", 400,
       "Password must not contain the name of your email address"},
      {"the e-mail's name in capitals", "POST", "/auth/signup",
       body(signup_body("ada.lovelace@example.com", "smb", "I am ADA.LOVELACE")), "", 400,
       "Password must not contain the name of your email address"},
      {"NUL in a name", "POST", "/auth/signup",
       body(Json{{"email", "a@example.com"}, {"password", "correct horse"}, {"displayName", std::string("Ada\0x", 5)},
                 {"segment", "smb"}, {"orgName", "O"}}),
       "", 400, "Text must not contain NUL"},
      {"NUL in a key", "POST", "/auth/login", "{\"email\\u0000\":\"x\"}", "", 400, "Text must not contain NUL"},
      {"NUL in a query", "GET", "/auth/google/poll?state=a%00b", "", "", 400, "Text must not contain NUL"},
      {"no e-mail", "POST", "/auth/signup", body(signup_body("", "smb")), "", 400,
       "Enter a valid email address"},
      {"e-mail without domain", "POST", "/auth/signup", body(signup_body("ada@", "smb")), "", 400,
       "Enter a valid email address"},
      {"unknown account type", "POST", "/auth/signup", body(signup_body("a@example.com", "enterprise")), "",
       400, "Unknown account type"},
      {"broken JSON", "POST", "/auth/signup", "{\"email\":", "", 400, "Invalid JSON"},
      {"array body", "POST", "/auth/login", "[]", "", 400, "Invalid JSON"},
      {"wrong password", "POST", "/auth/login", body({{"email", "taken@example.com"}, {"password", "wrong one"}}),
       "", 401, "Invalid email or password"},
      {"unknown e-mail", "POST", "/auth/login", body({{"email", "nobody@example.com"}, {"password", "correct horse"}}),
       "", 401, "Invalid email or password"},
      {"no token", "GET", "/me", "", "", 401, "Not signed in"},
      {"unknown token", "GET", "/me", "", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 401, "Not signed in"},
      {"export without token", "GET", "/me/data-export", "", "", 401, "Not signed in"},
      {"lower-case confirmation", "POST", "/me/delete-account",
       body({{"confirm", "delete"}, {"password", "correct horse"}}), token, 400, "Type DELETE to confirm"},
      {"wrong erasure password", "POST", "/me/delete-account",
       body({{"confirm", "DELETE"}, {"password", "not mine!"}}), token, 403, "Password is incorrect"},
      {"Google start outside test mode", "POST", "/auth/google/start", body({{"segment", "personal"}}), "", 503,
       "Google sign-in is not configured on this server"},
      {"unknown path", "GET", "/nowhere", "", "", 404, "Not found"},
      {"body over 1 MiB", "POST", "/auth/login", std::string(1024 * 1024 + 1, ' '), "", 413,
       "Request body is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = {{"Content-Type", "application/json"}};
    if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
    expect_error(cp.raw(c.method, c.path, c.body, headers), c.status, c.error);
  }
  // Nothing above changed the account.
  auto me = cp.request("GET", "/me", std::nullopt, token);
  // The token still works after both refused erasures, so a failed confirmation does not end the
  // session either.
  EXPECT_EQ(me.status, 200);
}

// One HTTP/1.1 exchange with "Connection: close" from the loopback address
// `source` (any of 127.0.0.0/8), read to the end; the raw answer text.
std::string exchange_from(const std::string& source, std::uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  timeval limit{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The read goes on until the service closes the connection, which asio reports as an error.
  // Taking it in ec keeps that normal end from throwing, and what arrived before it is returned.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// Sends a JSON body from a chosen client address. It has no way to pass a token, so it fits only
// requests that need none, such as signing in.
std::string post_from(const ControlPlaneProcess& cp, const std::string& source, const std::string& path,
                      const Json& body) {
  std::string text = body.dump();
  // "Connection: close" is needed because the reader waits for the end of the connection; kept
  // alive, it would not return with the answer. The length is that of the serialised text in
  // bytes, as HTTP counts it.
  return exchange_from(source, cp.port(),
                       fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   path, cp.port(), text.size(), text));
}

// In "HTTP/1.1 200 OK" the first nine characters are the version and a blank, and the three digits
// start at index 9. An empty or cut-off answer gives 0, which matches no status the tests want.
int status_of(const std::string& answer) {
  return answer.size() > 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

// The dash is not ASCII. The JSON writer leaves it as UTF-8 on both sides, so the bodies can be
// compared as plain text.
const char kTooMany[] = "Too many sign-in attempts — try again in a minute";

// Uses up the ten failures one client has within a minute, then looks at who is held and who is
// not.
TEST(ControlPlane, TheEleventhFailedLoginWithinAMinuteIsRefused) {
  ControlPlaneProcess cp;
  sign_up(cp, "ada@example.com");
  Json wrong = {{"email", "ada@example.com"}, {"password", "wrong password"}};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    expect_error(cp.request("POST", "/auth/login", wrong), 401, "Invalid email or password");
  }
  expect_error(cp.request("POST", "/auth/login", wrong), 429, kTooMany);
  Json right = {{"email", "ADA@example.com"}, {"password", "correct horse"}};
  // The right password gets the same 429, so the hold is decided before the password can help.
  expect_error(cp.request("POST", "/auth/login", right), 429, kTooMany);
  // The guesses count against the client that made them: another e-mail from
  // another client is not affected, and neither is the owner signing in from
  // elsewhere.
  sign_up(cp, "bob@example.com");
  Json bob = {{"email", "bob@example.com"}, {"password", "correct horse"}};
  EXPECT_EQ(status_of(post_from(cp, "127.0.0.2", "/auth/login", bob)), 200);
  EXPECT_EQ(status_of(post_from(cp, "127.0.0.3", "/auth/login", right)), 200);
}

// Every guess names another account, so no account sees more than one failure. Only a count kept
// for the client can explain the refusal that follows.
TEST(ControlPlane, OnePasswordTriedAcrossManyAccountsIsSlowedDown) {
  ControlPlaneProcess cp;
  sign_up(cp, "owner@example.com");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Json guess = {{"email", fmt::format("user{}@example.com", i)}, {"password", "Summer2026!"}};
    expect_error(cp.request("POST", "/auth/login", guess), 401, "Invalid email or password");
  }
  // This account has not been tried before, which rules out a count of its own as the reason for
  // the 429.
  Json next = {{"email", "user10@example.com"}, {"password", "Summer2026!"}};
  expect_error(cp.request("POST", "/auth/login", next), 429, kTooMany);
  Json owner = {{"email", "owner@example.com"}, {"password", "correct horse"}};
  EXPECT_EQ(status_of(post_from(cp, "127.0.0.2", "/auth/login", owner)), 200);
}

// Each round every one of 200 addresses tries another of 200 accounts with
// one more password, as a spray spread over addresses does: every address
// and every account sees one failure a round. Unchecked, each account
// would take all 16 guesses; held, it takes its six free ones and then
// waits 1 s, 2 s, 4 s … after each of the next, so it could take more than
// 12 only if a round took over half a minute.
TEST(ControlPlane, ASprayOfManyAccountsFromManyAddressesIsSlowed) {
  ControlPlaneProcess cp;
  constexpr int kAccounts = 200, kRounds = 16;
  // Tallies for each account: a 401 means the password was really compared, a 429 that the guess
  // was held back.
  std::vector<int> checked(kAccounts, 0), held(kAccounts, 0);
  for (int round = 0; round < kRounds; ++round)
    for (int a = 0; a < kAccounts; ++a) {
      const std::string source = fmt::format("127.1.0.{}", (a + round) % kAccounts + 1);
      Json guess = {{"email", fmt::format("user{}@example.com", a)}, {"password", fmt::format("Guess{}!", round)}};
      std::string answer = post_from(cp, source, "/auth/login", guess);
      if (status_of(answer) == 401) ++checked[a];
      else if (status_of(answer) == 429 && answer.ends_with(Json({{"error", kTooMany}}).dump())) ++held[a];
      else ADD_FAILURE() << answer;
    }
  for (int a = 0; a < kAccounts; ++a) {
    SCOPED_TRACE(a);
    // The lower bound matters as well: a service that held accounts from the first guess would
    // also pass the upper one, but would punish a few honest mistakes.
    EXPECT_GE(checked[a], 6);
    EXPECT_LE(checked[a], 12);
    // With 16 guesses and at most 12 of them compared, at least 4 must have been held.
    EXPECT_GE(held[a], kRounds - 12);
  }
}

// Four addresses guess a known user's password as long as they are let
// through: the owner still signs in at once from where they signed up, and
// from a new address a minute after the last guess.
TEST(ControlPlane, FourAddressesCannotLockAKnownUserOut) {
  // Test mode is needed for the clock, which is moved a minute further on below.
  ControlPlaneProcess cp({.test_mode = true});
  sign_up(cp, "owner@example.com");
  int checked = 0, held = 0;
  for (int client = 1; client <= 4; ++client)
    for (int i = 0; i < 12; ++i) {
      Json guess = {{"email", "owner@example.com"}, {"password", fmt::format("guess {} {}", client, i)}};
      const int status = status_of(post_from(cp, fmt::format("127.0.2.{}", client), "/auth/login", guess));
      // Each comparison counts as 0 or 1, so the two sums sort the answers without a branch. Any
      // other status would be missing from the total of 4 × 12 = 48 checked afterwards.
      checked += status == 401;
      held += status == 429;
    }
  EXPECT_EQ(checked + held, 48);
  // Of the 48 guesses at most 13 may reach the password check. Four clients counted only one by
  // one could have had ten each, so the account's own count must hold them too.
  EXPECT_LE(checked, 10 + 3);
  Json owner = {{"email", "owner@example.com"}, {"password", "correct horse"}};
  EXPECT_EQ(status_of(post_from(cp, "127.0.0.1", "/auth/login", owner)), 200);
  // The password is right, but this address has no successful sign-in to this account yet, so it
  // shares the hold that the guessers caused.
  EXPECT_EQ(status_of(post_from(cp, "127.0.3.1", "/auth/login", owner)), 429);
  Json minute = {{"advanceSeconds", 60}};
  ASSERT_EQ(cp.request("POST", "/__test/clock", minute).status, 200);
  // This success does two things: it shows that the hold has run out, and it makes the address a
  // known one for the last check.
  EXPECT_EQ(status_of(post_from(cp, "127.0.3.1", "/auth/login", owner)), 200);
  // That address is now one the owner signs in from: the guessers, let
  // through again, no longer hold it.
  for (int client = 1; client <= 4; ++client) {
    Json guess = {{"email", "owner@example.com"}, {"password", "one more"}};
    // The answers are of no interest here; the guesses only bring new failures onto the account.
    post_from(cp, fmt::format("127.0.2.{}", client), "/auth/login", guess);
  }
  EXPECT_EQ(status_of(post_from(cp, "127.0.3.1", "/auth/login", owner)), 200);
}

// The largest upload accepted: one byte more is refused below with 413. The test of the shared
// limit also rests on it, as seven of these make 252 MiB and eight make 288.
constexpr std::size_t kUploadBytes = 36 * 1024 * 1024;

// Builds only the head; the length is a promise that nothing here keeps. Each line in the extra
// text must end with its own CRLF, because the last CRLF added here is the blank line that closes
// the head.
std::string upload_head(std::uint16_t port, const std::string& path, std::size_t length,
                        const std::string& extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n{}\r\n",
                     path, port, length, extra);
}

// Only the head of a 36 MB upload is sent, and the answer is read before
// any of the body: what the head alone decides is answered without
// waiting for the body (else the read would wait for it until the
// receive limit of a minute and find nothing).
TEST(ControlPlane, AnUploadHeadIsRefusedBeforeItsBody) {
  // No row sends a byte of the body it announces, so each answer must follow from the path, the
  // token and the announced length.
  ControlPlaneProcess cp;
  std::string token = sign_up(cp, "ada@example.com")["token"];
  struct Case {
    std::string name, path, extra;
    std::size_t length;
    int status;
    std::string error;
  };
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  // The refusals differ in kind: a path that exists for another method gives 405 and not 404. The
  // sign-in route takes 1 MiB, so 2 MiB are too many there, while the upload route refuses only
  // what goes beyond 36 MiB.
  for (const Case& c : std::vector<Case>{
           {"no token", "/org/files/binary", "", kUploadBytes, 401, "Not signed in"},
           {"unknown token", "/collab/rooms/r1/attachments", "Authorization: Bearer nope\r\n", kUploadBytes, 401,
            "Not signed in"},
           {"unknown path", "/org/nowhere", bearer, kUploadBytes, 404, "Not found"},
           {"another method's path", "/org/files/status", bearer, kUploadBytes, 405, "Method not allowed"},
           {"over the route's limit", "/auth/login", "", 2 * 1024 * 1024, 413, "Request body is too large"},
           {"over the upload limit", "/org/files/binary", bearer, kUploadBytes + 1, 413, "Request body is too large"},
       }) {
    SCOPED_TRACE(c.name);
    // The head does not ask for the connection to be closed, and the read lasts until it is. The
    // call therefore returns only if the service itself closes after refusing an unread body.
    std::string answer = exchange_from("127.0.0.1", cp.port(), upload_head(cp.port(), c.path, c.length, c.extra));
    EXPECT_EQ(status_of(answer), c.status) << answer;
    // The raw text begins with the status line and headers, so the JSON body is looked for at its
    // end.
    EXPECT_TRUE(answer.ends_with(Json({{"error", c.error}}).dump())) << answer;
  }
}

// A connection that has sent an upload's head and been told to go on.
struct HeldUpload {
  // Must be declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  // Holds all that has been read so far. A read up to the blank line may bring in part of the body
  // as well, so a caller that reads on must append to this text.
  std::string answer;
};

// Sends the head with "Expect: 100-continue" and reads the first answer:
// "HTTP/1.1 100 Continue" when the body may come.
std::unique_ptr<HeldUpload> start_upload(std::uint16_t port, const std::string& token) {
  namespace asio = boost::asio;
  // Kept on the heap because an io_context can be neither copied nor moved, while the callers
  // store these in a vector.
  auto held = std::make_unique<HeldUpload>();
  timeval limit{60, 0};
  held->socket.connect({asio::ip::make_address("127.0.0.1"), port});
  ::setsockopt(held->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(held->socket, asio::buffer(upload_head(port, "/org/files/binary", kUploadBytes,
                                                     "Authorization: Bearer " + token + "\r\nExpect: 100-continue\r\n")));
  boost::system::error_code ec;
  // A failed read does not throw; the answer is then short or empty, and the caller's check of its
  // first line fails and prints it.
  asio::read_until(held->socket, asio::dynamic_buffer(held->answer), "\r\n\r\n", ec);
  return held;
}

// Bodies being read at once hold 256 MiB at most: seven 36 MiB uploads may
// send their bodies, an eighth is told the server is busy before it sends
// one, and once one of the seven is gone another may start.
TEST(ControlPlane, BodiesReadAtOnceAreBoundedInTotal) {
  // The limit is used up by announced lengths alone: no upload here sends any of its body.
  ControlPlaneProcess cp;
  std::string token = sign_up(cp, "ada@example.com")["token"];
  // Keeps the seven connections open. Dropping one would close its socket and give its share back
  // too early.
  std::vector<std::unique_ptr<HeldUpload>> uploads;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    uploads.push_back(start_upload(cp.port(), token));
    ASSERT_TRUE(uploads.back()->answer.starts_with("HTTP/1.1 100 Continue")) << uploads.back()->answer;
  }
  auto eighth = start_upload(cp.port(), token);
  // 252 MiB are taken and 36 more would make 288, over the 256 allowed. The refusal comes in place
  // of "100 Continue", so the client has not sent its body for nothing.
  EXPECT_EQ(status_of(eighth->answer), 503) << eighth->answer;
  EXPECT_NE(eighth->answer.find("Retry-After: 10"), std::string::npos) << eighth->answer;
  boost::system::error_code ec;
  // Only the part up to the blank line is sure to have been read, so the rest is appended before
  // the body's text is compared.
  boost::asio::read(eighth->socket, boost::asio::dynamic_buffer(eighth->answer), ec);
  EXPECT_TRUE(eighth->answer.ends_with(Json({{"error", "The server is busy — try again shortly"}}).dump()))
      << eighth->answer;

  uploads.front()->socket.close();
  // The service sees the close when it reads the next bytes of that body;
  // until then a new upload is still told to wait.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 10000);
    // A refused attempt is closed at the end of its round, so the attempts do not pile up. The
    // count of tries only keeps the loop from running for ever; any answer other than 100 or 503
    // ends the test at once.
    auto next = start_upload(cp.port(), token);
    if (next->answer.starts_with("HTTP/1.1 100 Continue")) break;
    ASSERT_EQ(status_of(next->answer), 503) << next->answer;
  }
}

// Opens two sessions of one account and ends the first; the second must not notice.
TEST(ControlPlane, SignOutEndsOnlyTheSessionOfItsToken) {
  ControlPlaneProcess cp;
  std::string first = sign_up(cp, "ada@example.com")["token"];
  Json login = {{"email", "ada@example.com"}, {"password", "correct horse"}};
  std::string second = json_of(cp.request("POST", "/auth/login", login))["token"];

  auto out = cp.request("POST", "/auth/logout", Json::object(), first);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"ok":true})");
  expect_error(cp.request("GET", "/me", std::nullopt, first), 401, "Not signed in");
  // Signing out twice is refused like any other use of an ended token and does not answer with a
  // second success.
  expect_error(cp.request("POST", "/auth/logout", Json::object(), first), 401, "Not signed in");
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, second).status, 200);
  // Sign-up and sign-in made two rows; one is left, so signing out deletes the row and does not
  // merely mark it.
  EXPECT_EQ(cp.sql("SELECT count(*) FROM tokens"), 1);
  expect_error(cp.request("POST", "/auth/logout"), 401, "Not signed in");
}

// Three sessions of one account and one of another show how far a change of password reaches.
TEST(ControlPlane, AChangedPasswordEndsTheOtherSessions) {
  ControlPlaneProcess cp;
  std::string changer = sign_up(cp, "ada@example.com")["token"];
  Json login = {{"email", "ada@example.com"}, {"password", "correct horse"}};
  std::string other = json_of(cp.request("POST", "/auth/login", login))["token"];
  std::string third = json_of(cp.request("POST", "/auth/login", login))["token"];
  std::string bystander = sign_up(cp, "bob@example.com")["token"];

  struct Case {
    std::string name;
    Json body;
    int status;
    std::string error;
  };
  // The first two rows offer an acceptable new password, so only the current one can be at fault.
  // The last three give the right current password and so reach the rules for new ones, with the
  // same texts as at sign-up.
  for (const Case& c : std::vector<Case>{
           {"wrong current password", {{"currentPassword", "not mine"}, {"newPassword", "battery staple"}}, 403,
            "Password is incorrect"},
           {"no current password", {{"newPassword", "battery staple"}}, 403, "Password is incorrect"},
           {"short new password", {{"currentPassword", "correct horse"}, {"newPassword", "short"}}, 400,
            "Password must be at least 8 characters"},
           {"repeated new password", {{"currentPassword", "correct horse"}, {"newPassword", "zzzzzzzzzzzz"}}, 400,
            "Password must not be only blanks or one repeated character"},
           {"common new password", {{"currentPassword", "correct horse"}, {"newPassword", "iloveyou"}}, 400,
            "This password is too common — choose another"}}) {
    SCOPED_TRACE(c.name);
    expect_error(cp.request("POST", "/auth/password", c.body, changer), c.status, c.error);
  }
  // Nothing changed yet.
  for (const std::string* token : {&changer, &other, &third})
    EXPECT_EQ(cp.request("GET", "/me", std::nullopt, *token).status, 200);

  Json change = {{"currentPassword", "correct horse"}, {"newPassword", "battery staple"}};
  auto changed = cp.request("POST", "/auth/password", change, changer);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The session that made the change goes on, so the user need not sign in again where they are.
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, changer).status, 200);
  expect_error(cp.request("GET", "/me", std::nullopt, other), 401, "Not signed in");
  expect_error(cp.request("GET", "/me", std::nullopt, third), 401, "Not signed in");
  // The other account has the same password, yet its session stays: sessions are ended by account.
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, bystander).status, 200);
  expect_error(cp.request("POST", "/auth/login", login), 401, "Invalid email or password");
  Json new_login = {{"email", "ada@example.com"}, {"password", "battery staple"}};
  EXPECT_EQ(cp.request("POST", "/auth/login", new_login).status, 200);
  expect_error(cp.request("POST", "/auth/password", change), 401, "Not signed in");
}

// One session is used now and then and the other is left alone; both start on the same day of the
// service's clock.
TEST(ControlPlane, ATokenExpiresThirtyDaysAfterItsLastUse) {
  ControlPlaneProcess cp({.test_mode = true});
  // A failed check inside the lambda leaves only the lambda, so the test itself would go on with
  // the clock where it was.
  auto advance = [&](std::int64_t seconds) {
    Json body = {{"advanceSeconds", seconds}};
    ASSERT_EQ(cp.request("POST", "/__test/clock", body).status, 200);
  };
  constexpr std::int64_t kDay = 24 * 3600;
  std::string used = sign_up(cp, "ada@example.com")["token"];
  Json login = {{"email", "ada@example.com"}, {"password", "correct horse"}};
  std::string idle = json_of(cp.request("POST", "/auth/login", login))["token"];

  advance(29 * kDay);
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, used).status, 200);  // renews it
  // It is now day 31. The used token was last seen on day 29, two days ago, while the idle one has
  // rested since day 0 and is over its thirty days.
  advance(2 * kDay);
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, used).status, 200);
  expect_error(cp.request("GET", "/me", std::nullopt, idle), 401, "Not signed in");
  // Counts from the use on day 31, which renewed the token once more. The extra minute puts the
  // clock clearly past the limit and not on it.
  advance(30 * kDay + 60);
  expect_error(cp.request("GET", "/me", std::nullopt, used), 401, "Not signed in");
  // A new sign-in works and takes the expired tokens' rows away.
  std::string fresh = json_of(cp.request("POST", "/auth/login", login))["token"];
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, fresh).status, 200);
  // Three tokens were issued in all, and only the fresh one's row is left.
  EXPECT_EQ(cp.sql("SELECT count(*) FROM tokens"), 1);
}

// A large but permitted body must be read to its last field, or the sign-in would find no address
// and password.
TEST(ControlPlane, ABodyOfManyKeysIsReadInFull) {
  ControlPlaneProcess cp;
  sign_up(cp, "ada@example.com");
  // About 1 MB of 95,000 keys; the real fields come last.
  std::string body = many_keys_object(95000, R"("email":"ada@example.com","password":"correct horse")");
  // Guards the test's own input: above the limit of 1 MiB the service would answer 413 and the
  // keys would not be read at all.
  ASSERT_LT(body.size(), 1024u * 1024);
  auto reply = cp.raw("POST", "/auth/login", body, {{"Content-Type", "application/json"}});
  // On a failure only the first 200 characters are printed, in case the reply is long.
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  // A repeated key keeps its last value.
  std::string twice = R"({"email":"nobody@example.com","password":"x","email":"ada@example.com","password":"correct horse"})";
  // The first pair would give 401, so a 200 shows that the later values won.
  EXPECT_EQ(cp.raw("POST", "/auth/login", twice, {{"Content-Type", "application/json"}}).status, 200);
}

// Opens more connections than the service may have descriptors and expects it to answer all the
// same. The limit is lowered only while the service starts, then raised for the test's own
// sockets.
TEST(ControlPlane, HalfOpenConnectionsDoNotStopTheService) {
  // The service runs under a limit of 1,024 descriptors, as a default
  // account's; the test itself needs more.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The test holds 1,100 sockets at once besides its other files. A process may raise its soft
  // limit only up to the hard one, so with a lower hard limit the test cannot run.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1400) GTEST_SKIP() << "needs 1,400 descriptors";
  rlimit low = own;
  low.rlim_cur = 1024;
  // A child process inherits the limits in force when it is started, so this must come before the
  // service is created.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<ControlPlaneProcess> started;
  try {
    // The pointer is declared outside the try block so that the service outlives it. If starting
    // fails, the old limit is put back before the exception goes on.
    started = std::make_unique<ControlPlaneProcess>();
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &own);
    throw;
  }
  ControlPlaneProcess& cp = *started;
  rlimit high = own;
  // Takes the hard limit but no more than 4,096: unlimited gives 4,096, and a hard limit of 2,000
  // gives 2,000. The running service keeps its 1,024.
  high.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);

  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  // The text stops in the middle of a header's name, so the service cannot take the head as
  // complete.
  const std::string partial = fmt::format("POST /auth/signup HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Ty", cp.port());
  // 1,100 connections are more than the 1,024 descriptors of the service. Half of them send the
  // unfinished head and the other half nothing, so both kinds of waiting are covered.
  for (int i = 0; i < 1100; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), cp.port()});
    if (i % 2 == 0) asio::write(idle.back(), asio::buffer(partial));
  }
  auto health = cp.request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  // Signing up also needs the store, so this asks more of the service than the health check does.
  sign_up(cp, "after@example.com");
  ::setrlimit(RLIMIT_NOFILE, &own);
}

TEST(ControlPlane, AConnectionWithoutARequestHeadIsClosedAfterTenSeconds) {
  if (testing_postgres_store()) GTEST_SKIP() << "the store plays no part";
  ControlPlaneProcess cp;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), cp.port()});
  timeval limit{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nHo")));
  // Started only after the unfinished head is written, so the service's own count may already be
  // running. This is why the lower bound below is nine seconds and not ten.
  const auto start = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  const std::size_t got = socket.read_some(asio::buffer(&byte, 1), ec);
  const auto waited = std::chrono::steady_clock::now() - start;
  // No byte and a plain end of file: the service closes the connection without sending an error
  // page first.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_GE(waited, std::chrono::seconds(9));
  // A generous upper bound, so that a busy machine does not fail the test while a missing limit
  // still does.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(ControlPlane, TwoSimultaneousSignUpsOfOneEmailMakeOneAccount) {
  ControlPlaneProcess cp;
  // Used after the rounds with an address of its own, to show the same 200 and then 409 when
  // nothing runs in parallel.
  auto attempt = [&] { return cp.request("POST", "/auth/signup", signup_body("twin@example.com", "smb")).status; };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Json body = signup_body(fmt::format("twin{}@example.com", round), "smb");
    // The launch policy forces a thread for each request; without it the call could be put off
    // until get() and the two would run one after the other.
    auto a = std::async(std::launch::async, [&] { return cp.request("POST", "/auth/signup", body).status; });
    auto b = std::async(std::launch::async, [&] { return cp.request("POST", "/auth/signup", body).status; });
    // Either request may win, so the statuses are compared without regard to order. Each round has
    // a new address, or the second round would see 409 twice.
    std::multiset<int> statuses = {a.get(), b.get()};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
  }
  EXPECT_EQ(attempt(), 200);
  EXPECT_EQ(attempt(), 409);
}

// Reads the write-ahead log as well, because SQLite may hold recent rows there before they reach
// the main file. The log need not exist, so a missing file is passed over.
std::string read_db_files(const std::filesystem::path& dir) {
  std::string all;
  for (const char* name : {"controlplane.db", "controlplane.db-wal"})
    if (std::filesystem::exists(dir / name)) all += read_file(dir / name);
  return all;
}

// Follows one account from its export through two refused erasures to the real one, then looks for
// remains in the service's answers, on disk and in the tables.
TEST(ControlPlane, ErasureRemovesTheAccountAndItsSoleMemberOrganisation) {
  ControlPlaneProcess cp;
  Json account = sign_up(cp, "leaving@example.com");
  std::string token = account["token"];
  std::string org_id = account["org"]["id"];
  auto org_dir = cp.data_dir() / "orgs" / org_id;
  // Plants a file in the organisation's directory, so that the check at the end shows the removal
  // of a directory with something in it.
  write_file(org_dir / "vault.bin", "vault bytes");

  auto exported = cp.request("GET", "/me/data-export", std::nullopt, token);
  ASSERT_EQ(exported.status, 200);
  Json e = json_of(exported);
  EXPECT_EQ(e["user"]["email"], "leaving@example.com");
  EXPECT_EQ(e["user"]["signInMethod"], "password");
  ASSERT_EQ(e["memberships"].size(), 1u);
  EXPECT_EQ(e["memberships"][0]["orgName"], "Analytical Engines");
  EXPECT_EQ(e["memberships"][0]["role"], "admin");
  // The export must hold neither the password's hash, which would carry this word, nor the
  // session's token.
  EXPECT_EQ(exported.body.find("scrypt"), std::string::npos);
  EXPECT_EQ(exported.body.find(token), std::string::npos);

  Json lower = {{"confirm", "delete"}, {"password", "correct horse"}};
  expect_error(cp.request("POST", "/me/delete-account", lower, token), 400, "Type DELETE to confirm");
  Json wrong = {{"confirm", "DELETE"}, {"password", "incorrect"}};
  expect_error(cp.request("POST", "/me/delete-account", wrong, token), 403, "Password is incorrect");
  // After both refusals the files are still there, so nothing is removed before the confirmation
  // and the password have been accepted.
  ASSERT_TRUE(std::filesystem::exists(org_dir));

  Json right = {{"confirm", "DELETE"}, {"password", "correct horse"}};
  auto deleted = cp.request("POST", "/me/delete-account", right, token);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  expect_error(cp.request("GET", "/me", std::nullopt, token), 401, "Not signed in");
  Json login = {{"email", "leaving@example.com"}, {"password", "correct horse"}};
  expect_error(cp.request("POST", "/auth/login", login), 401, "Invalid email or password");
  EXPECT_FALSE(std::filesystem::exists(org_dir));

  for (const char* table : {"users", "orgs", "memberships", "tokens"}) {
    SCOPED_TRACE(table);
    // The service has had just this one account, so each table must be empty and not merely
    // without the row.
    EXPECT_EQ(cp.sql(std::string("SELECT count(*) FROM ") + table), 0);
  }
}

// Origins are tried both with a preflight and with a direct request, as a browser may send either;
// the Host header is tested apart from them.
TEST(ControlPlane, HostAndOriginChecks) {
  ControlPlaneProcess cp;
  // Sends what a browser asks before a cross-origin POST with a token. It carries no Authorization
  // itself, so the service must answer it without one.
  auto preflight = [&](const std::string& origin) {
    return cp.raw("OPTIONS", "/auth/login", "",
                  {{"Origin", origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "authorization, content-type"}});
  };
  for (const std::string origin : {"http://127.0.0.1:5173", "http://localhost:41234", "http://[::1]:9"}) {
    SCOPED_TRACE(origin);
    auto ok = preflight(origin);
    EXPECT_EQ(ok.status, 204);
    // The answer repeats the one origin that asked. It therefore differs from caller to caller,
    // which the Vary header tells caches.
    EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(ok.header("Vary"), "Origin");
    EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE");
    auto health = cp.raw("GET", "/health", "", {{"Origin", origin}});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Access-Control-Allow-Origin"), origin);
  }
  // The second origin begins like a loopback address, so comparing only the start would let it in.
  // "null" is what browsers send for a page without an origin of its own.
  for (const std::string origin : {"http://evil.example", "http://127.0.0.1.evil.example:80", "null"}) {
    SCOPED_TRACE(origin);
    auto refused = preflight(origin);
    EXPECT_EQ(refused.status, 204);
    // The status is 204 here too; it is the absence of this header that makes the browser hold
    // back the real request.
    EXPECT_FALSE(refused.has_header("Access-Control-Allow-Origin"));
    // A simple request needs no preflight: it is refused outright.
    expect_error(cp.raw("POST", "/auth/login", R"({"email":"a@example.com","password":"x"})",
                        {{"Origin", origin}, {"Content-Type", "text/plain"}}),
                 403, "Origin not allowed");
  }
  // The port is part of the check: the right address without a port, or with port 1, is refused
  // like a foreign name.
  for (const std::string host : {"evil.example", "127.0.0.1", "127.0.0.1:1"}) {
    SCOPED_TRACE(host);
    expect_error(cp.raw("GET", "/health", "", {{"Host", host}}), 403, "Host not allowed");
  }
  const std::string own_host = fmt::format("127.0.0.1:{}", cp.port());
  // The second list repeats the very same value under a lower-case name. It is refused too, so
  // names are matched without case and the count alone decides, not whether the values agree.
  for (const HeaderList& hosts : {HeaderList{{"Host", own_host}, {"Host", "evil.example"}},
                                  HeaderList{{"Host", own_host}, {"host", own_host}}}) {
    SCOPED_TRACE(hosts[1].second);
    expect_error(cp.raw("GET", "/health", "", hosts), 400, "Repeated Host header");
  }
  // The other loopback names are accepted as long as they carry the service's own port.
  for (const std::string host : {"localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(cp.raw("GET", "/health", "", {{"Host", fmt::format("{}:{}", host, cp.port())}}).status, 200);
  }
  auto health = cp.request("GET", "/health");
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(cp.request("GET", "/auth/google/status-config").body, R"({"enabled":false})");
  auto privacy = cp.request("GET", "/privacy");
  EXPECT_EQ(privacy.status, 200);
  EXPECT_EQ(privacy.header("Content-Type"), "text/html; charset=utf-8");
}

// The option adds one exact origin: another name under the same domain stays without the header.
TEST(ControlPlane, AnOriginGivenOnTheCommandLineIsAllowed) {
  ControlPlaneProcess cp({.args = {"--allow-origin", "https://app.example"}});
  auto ok = cp.raw("OPTIONS", "/me", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "https://app.example");
  auto other = cp.raw("OPTIONS", "/me", "", {{"Origin", "https://other.example"}});
  EXPECT_FALSE(other.has_header("Access-Control-Allow-Origin"));
}

std::string path_of(const std::string& url, std::uint16_t port) {
  std::string prefix = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
  return url.substr(prefix.size());
}

// Walks through the sign-in in its order: start gives a state and a link, polling says pending,
// opening the link completes it, and the next poll hands over the session.
TEST(ControlPlane, GoogleSignInInTestMode) {
  ControlPlaneProcess cp({.test_mode = true});
  EXPECT_EQ(cp.request("GET", "/auth/google/status-config").body, R"({"enabled":true})");
  Json start_body = {{"segment", "personal"}, {"orgName", "Home"}};
  auto start = cp.request("POST", "/auth/google/start", start_body);
  ASSERT_EQ(start.status, 200) << start.body;
  Json s = json_of(start);
  std::string state = s["state"];
  EXPECT_EQ(state.size(), 43u);
  std::string poll_path = "/auth/google/poll?state=" + state;
  EXPECT_EQ(cp.request("GET", poll_path).body, R"({"status":"pending"})");

  // The link already carries a query, so the address is added with "&"; its "@" is escaped as %40.
  // Opening it stands in for the user's consent in the browser.
  auto consent = cp.request("GET", path_of(s["url"], cp.port()) + "&email=g.user%40example.com");
  ASSERT_EQ(consent.status, 200) << consent.body;

  auto poll = cp.request("GET", poll_path);
  ASSERT_EQ(poll.status, 200) << poll.body;
  Json r = json_of(poll);
  EXPECT_EQ(r["status"], "complete");
  // Without the status the object must have the very keys of a password sign-in, so the shared
  // check can be used on it.
  r.erase("status");
  expect_auth_result(r, "member", "personal");
  EXPECT_EQ(r["user"]["email"], "g.user@example.com");
  EXPECT_EQ(r["org"]["name"], "Home");
  EXPECT_EQ(cp.request("GET", "/me", std::nullopt, r["token"]).status, 200);

  // The state hands out its token once; unknown states are missing.
  for (const std::string& path : {poll_path, std::string("/auth/google/poll?state=unknown"),
                                  std::string("/auth/google/poll")}) {
    // The first path is the one that has just completed: once its token is handed out, it can no
    // longer be told from a state that was not issued.
    SCOPED_TRACE(path);
    auto missing = cp.request("GET", path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"status":"missing"})");
  }

  // An account without a password confirms its erasure with its e-mail.
  std::string token = r["token"];
  Json wrong = {{"confirm", "DELETE"}, {"email", "someone@example.com"}};
  expect_error(cp.request("POST", "/me/delete-account", wrong, token), 403,
               "Email does not match this account");
  // The account has no password, so an empty one must not count as a match.
  Json login = {{"email", "g.user@example.com"}, {"password", ""}};
  expect_error(cp.request("POST", "/auth/login", login), 401, "Invalid email or password");
  // The blank and the capitals must not matter: the address is compared in the form in which it is
  // kept.
  Json right = {{"confirm", "DELETE"}, {"email", " G.User@example.com"}};
  EXPECT_EQ(cp.request("POST", "/me/delete-account", right, token).status, 200);
  expect_error(cp.request("GET", "/me", std::nullopt, token), 401, "Not signed in");
}

// The first service runs in test mode and records its requests; the second runs without it and
// must not show that such paths exist.
TEST(ControlPlane, TestModeRecordsRequestsAndIsOffOtherwise) {
  {
    ControlPlaneProcess cp({.test_mode = true});
    // Kept as raw text because the record must return the body exactly as it was sent, not parsed
    // and written again.
    std::string body = R"({"email":"log@example.com","password":"correct horse","displayName":"L","segment":"smb","orgName":"O"})";
    ASSERT_EQ(cp.raw("POST", "/auth/signup", body, {{"Content-Type", "application/json"}}).status, 200);
    cp.request("GET", "/health?probe=1");
    Json log = json_of(cp.request("GET", "/__test/requests"));
    // The list must hold these two requests and no more, so the request that reads it is not part
    // of its own answer.
    Json want = Json::array({Json{{"method", "POST"}, {"path", "/auth/signup"}, {"query", ""}, {"body", body}},
                             Json{{"method", "GET"}, {"path", "/health"}, {"query", "probe=1"}, {"body", ""}}});
    EXPECT_EQ(log["requests"], want);
    EXPECT_EQ(cp.request("DELETE", "/__test/requests").status, 200);
    EXPECT_EQ(json_of(cp.request("GET", "/__test/requests"))["requests"], Json::array());
  }
  ControlPlaneProcess cp;
  // The answer is the one for an unknown path, not a refusal that would give the path away.
  expect_error(cp.request("GET", "/__test/requests"), 404, "Not found");
  expect_error(cp.request("DELETE", "/__test/requests"), 404, "Not found");
  expect_error(cp.request("GET", "/auth/google/fake-consent?state=x"), 404, "Not found");
}

// Two services run one after the other on the same data: the first issues a token, the second must
// know it, and the stored data must not contain it.
TEST(ControlPlane, TokensSurviveARestartAndNoSecretIsStoredInTheClear) {
  // Declared first so that the directory outlasts both services.
  TempDir dir;
  auto data = dir.path() / "cp";
  std::string token;
  {
    ControlPlaneProcess cp({.data_dir = data});
    token = sign_up(cp, "stays@example.com")["token"];
    // The service must end by itself with status 0 when asked to. The block then closes, so the
    // second one does not start while the first still has the data.
    EXPECT_EQ(cp.child().terminate(), 0) << cp.child().stderr_text();
  }
  EXPECT_EQ(file_mode(data), 0700);
  ControlPlaneProcess cp({.data_dir = data});
  auto me = cp.request("GET", "/me", std::nullopt, token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json_of(me)["user"]["email"], "stays@example.com");
  if (cp.on_postgres()) {
    // The server's files are its own: the rows are read instead.
    EXPECT_EQ(cp.sql("SELECT count(*) FROM users WHERE email = 'stays@example.com' AND "
                     "password_hash LIKE 'scrypt$10$8$1$%' AND password_hash NOT LIKE '%correct horse%'"),
              1);
    // Looks for the token itself in the column for its hash; the count of one row after it shows
    // that the session is stored, only in another form.
    EXPECT_EQ(cp.sql("SELECT count(*) FROM tokens WHERE token_hash = '" + token + "'"), 0);
    EXPECT_EQ(cp.sql("SELECT count(*) FROM tokens"), 1);
  } else {
    std::string stored = read_db_files(data);
    // Shows that the files read really hold this account's row; without it, not finding the
    // password and the token would prove nothing.
    EXPECT_NE(stored.find("stays@example.com"), std::string::npos);
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_EQ(stored.find(token), std::string::npos);
    // The stored password begins with the scheme and its parameters, which shows that a hash was
    // written and not that the password was simply left out.
    EXPECT_NE(stored.find("scrypt$10$8$1$"), std::string::npos);
  }
  // The log names paths and statuses only.
  std::string log = cp.child().stderr_text();
  EXPECT_EQ(log.find(token), std::string::npos);
}

// Starts the program directly, because a service that is meant to fail at once is of no use to the
// helper that the other tests share.
TEST(ControlPlane, ATakenPortEndsItWithAMessage) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor holds it until the test ends, so
  // the program is sure to find it taken.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  TempDir dir;
  auto result = run_process(QUENZA_CONTROLPLANE_BINARY,
                            {"--port", port, "--data-dir", (dir.path() / "cp").string()});
  EXPECT_EQ(result.status, 1);
  // The whole of the error output is compared: one line with the port in it and nothing before or
  // after.
  EXPECT_EQ(result.err, "quenza-controlplane: Port " + port + " is already in use\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace quenza::testing
