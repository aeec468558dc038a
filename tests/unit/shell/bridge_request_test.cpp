// The bridge's pure request checks: who is admitted where, and how /ipc
// bodies are read.
#include "shell/bridge_request.hpp"
#include "util/json_depth.hpp"

#include <gtest/gtest.h>

using namespace quenza;

namespace {

// Each credential repeats a letter of its own, so a check that confuses two of them, such as the
// page key and its cookie, fails. Strings of other letters below stand for unknown ones.
const std::string kSecret(64, 'a');
const std::string kOrbSecret(64, 'b');
const std::string kTicket(64, 'c');
const std::string kPageKey(64, 'k');
const std::string kPageCookie(64, 'f');

// Plays the lookup of standing secrets: a known one gives its window's label, others nothing.
std::optional<std::string> secret_label(std::string_view s) {
  if (s == kSecret) return "main";
  if (s == kOrbSecret) return "talk-orb";
  return std::nullopt;
}

}  // namespace

TEST(RequestGate, Admit) {
  RequestGate gate(4321, std::string("http://127.0.0.1:5173/"));
  const std::string own = "127.0.0.1:4321";
  // The last field has two uses: the expected label when status is 0, the refusal text otherwise.
  struct Case {
    const char* what;
    RequestHead head;
    int status;  // 0: allowed
    std::string text_or_label;
  };
  // A request that passes the host and origin checks: own host, counted once, and no Origin. Cases
  // change only what they are about.
  auto head = [&](std::string method, std::string target) {
    return RequestHead{std::move(method), std::move(target), own, std::nullopt, "", 1, 0};
  };
  // Works on a copy of the head, and each change edits that copy through its reference.
  auto with = [](RequestHead h, auto change) {
    change(h);
    return h;
  };
  // Host and Origin are judged before credentials: a correct secret from a foreign origin still
  // gets 403, and a repeated header 400. /ipc takes a secret only from the header, and a ticket
  // opens only /events. The page and its scripts load without a secret, but a wrong token on the
  // page is refused rather than ignored. The page-code exchange needs no secret either, yet it
  // must pass the host and origin checks.
  std::vector<Case> cases = {
      {"ipc with the header", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kSecret; }), 0, "main"},
      {"ipc with the orb's header", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kOrbSecret; }), 0, "talk-orb"},
      {"ipc without a secret", head("POST", "/ipc"), 401, "Unauthorized: missing or invalid token"},
      {"ipc with a ticket only", head("POST", "/ipc?ticket=" + kTicket), 401, "Unauthorized: missing or invalid token"},
      {"ipc with a token query only", head("POST", "/ipc?token=" + kSecret), 401, "Unauthorized: missing or invalid token"},
      {"events with a ticket", head("GET", "/events?ticket=" + kTicket), 0, "main"},
      {"events with a spent ticket", head("GET", "/events?ticket=" + std::string(64, 'd')), 401, "Unauthorized: missing or invalid token"},
      {"events with the header", with(head("GET", "/events"), [](auto& h) { h.token_header = kOrbSecret; }), 0, "talk-orb"},
      {"events with an empty ticket", head("GET", "/events?ticket="), 401, "Unauthorized: missing or invalid token"},
      {"page with a valid token", head("GET", "/?window=talk-orb&token=" + kOrbSecret), 0, ""},
      {"page with a wrong token", head("GET", "/index.html?token=" + std::string(64, '0')), 401, "Unauthorized: invalid token"},
      {"page without a token", head("GET", "/"), 0, ""},
      {"page with a code", head("GET", "/?code=" + std::string(32, 'e')), 0, ""},
      {"page-code exchange without a secret", head("POST", "/page-code"), 0, ""},
      {"page-code exchange from a foreign origin", with(head("POST", "/page-code"), [](auto& h) { h.origin = "http://evil.example"; h.origin_count = 1; }), 403, "Forbidden: foreign Origin"},
      {"page-code exchange to a foreign host", with(head("POST", "/page-code"), [](auto& h) { h.host = "evil.example:4321"; }), 403, "Forbidden: unknown Host"},
      {"a script", head("GET", "/assets/index-1.js"), 0, ""},
      {"foreign host", with(head("GET", "/"), [](auto& h) { h.host = "evil.example"; }), 403, "Forbidden: unknown Host"},
      {"development server host", with(head("GET", "/"), [](auto& h) { h.host = "127.0.0.1:5173"; }), 0, ""},
      {"foreign origin", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kSecret; h.origin = "http://127.0.0.1:1"; }), 403, "Forbidden: foreign Origin"},
      {"development origin", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kSecret; h.origin = "http://127.0.0.1:5173"; h.origin_count = 1; }), 0, "main"},
      {"repeated host", with(head("GET", "/"), [](auto& h) { h.host_count = 2; }), 400, "Bad Request: repeated Host header"},
      {"repeated origin", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kSecret; h.origin = "http://" + std::string("127.0.0.1:4321"); h.origin_count = 2; }), 400, "Bad Request: repeated Origin header"},
      // A page session: the key where a secret goes, with its cookie.
      {"ipc with a page key and its cookie", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kPageKey; h.cookies = "a=1; quenza-session-4321=" + kPageCookie; }), 0, "main"},
      {"ipc with a page key alone", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kPageKey; }), 401, "Unauthorized: missing or invalid token"},
      {"ipc with a page key and a wrong cookie", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kPageKey; h.cookies = "quenza-session-4321=" + std::string(64, '0'); }), 401, "Unauthorized: missing or invalid token"},
      {"ipc with a page key and another port's cookie", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kPageKey; h.cookies = "quenza-session-4322=" + kPageCookie; }), 401, "Unauthorized: missing or invalid token"},
      {"ipc with the cookie alone", with(head("POST", "/ipc"), [](auto& h) { h.cookies = "quenza-session-4321=" + kPageCookie; }), 401, "Unauthorized: missing or invalid token"},
      {"ipc with the cookie as the header", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kPageCookie; h.cookies = "quenza-session-4321=" + kPageCookie; }), 401, "Unauthorized: missing or invalid token"},
      {"ipc with a page key from a foreign origin", with(head("POST", "/ipc"), [](auto& h) { h.token_header = kPageKey; h.cookies = "quenza-session-4321=" + kPageCookie; h.origin = "http://127.0.0.1:1"; h.origin_count = 1; }), 403, "Forbidden: foreign Origin"},
      {"model file with a page key and its cookie", with(head("GET", "/model-files/" + kPageKey + "/m/config.json"), [](auto& h) { h.cookies = "quenza-session-4321=" + kPageCookie; }), 0, "main"},
      {"model file with a page key alone", head("GET", "/model-files/" + kPageKey + "/m/config.json"), 401, "Unauthorized: missing or invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts empty for each case, so the count at the end belongs to this one request.
    std::vector<std::string> redeemed;
    auto redeem = [&](std::string_view t) -> std::optional<std::string> {
      redeemed.emplace_back(t);
      if (t == kTicket) return "main";
      return std::nullopt;
    };
    // A page session needs both halves. The key travels in the header or the model-file path, the
    // value in the cookie, and neither is enough alone.
    auto page_session = [](std::string_view key, std::string_view cookie) -> std::optional<std::string> {
      if (key == kPageKey && cookie == kPageCookie) return "main";
      return std::nullopt;
    };
    Admission a = gate.admit(c.head, secret_label, redeem, page_session);
    if (c.status == 0) {
      EXPECT_EQ(a.kind, Admission::Allowed);
      EXPECT_EQ(a.label, c.text_or_label);
      // The model path carries the page key as its first part, and model_file holds what follows
      // it. For other targets path is the part before the query; without a query find gives npos
      // and substr keeps it all.
      if (c.head.target.starts_with("/model-files/"))
        EXPECT_EQ(a.model_file, "m/config.json");
      else
        EXPECT_EQ(a.path, c.head.target.substr(0, c.head.target.find('?')));
    } else {
      EXPECT_EQ(a.kind, Admission::Refused);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.text, c.text_or_label);
    }
    // A ticket is only ever spent by /events without the header.
    bool events_by_ticket = c.head.target.starts_with("/events?ticket=") && c.head.token_header.empty() &&
                            c.status != 400 && c.status != 403 && c.head.target.size() > 15;
    // Redeeming uses a ticket up, so refused requests must not get that far. A spent ticket is
    // still looked up once and then gets 401. The prefix "/events?ticket=" has 15 characters, so a
    // longer target has a ticket that is not empty.
    EXPECT_EQ(redeemed.size(), events_by_ticket ? 1u : 0u);
  }
}

TEST(ParseIpcBody, Cases) {
  struct Case {
    std::string body;
    std::string error;
    std::string cmd;
    std::string args;
  };
  // The body and args objects are two levels themselves. 300 arrays make 302, over the limit of
  // 256, while 254 make exactly 256 and pass. Brackets inside a string add no depth.
  std::string deep = R"({"cmd": "x", "args": {"a": )" + std::string(300, '[') + std::string(300, ']') + "}}";
  std::string deep_in_string = R"({"cmd": "x", "args": {"a": ")" + std::string(300, '[') + R"("}})";
  std::string at_limit = R"({"cmd": "x", "args": {"a": )" + std::string(254, '[') + std::string(254, ']') + "}}";
  // Too much depth is reported even where the text is also incomplete, as with the 150000 open
  // brackets. Missing args become an empty object, but args of another type are an error. When cmd
  // is repeated, the last one wins.
  for (const Case& c : {
           Case{R"({"cmd": "search_web", "args": {"query": "q"}})", "", "search_web", R"({"query":"q"})"},
           Case{R"({"cmd": "search_web"})", "", "search_web", "{}"},
           Case{"not json", "Request body is not valid JSON", "", ""},
           Case{"[1, 2]", "Request body must be a JSON object {\"cmd\": \"<name>\", \"args\": {…}}", "", ""},
           Case{R"({"args": {}})", "Field \"cmd\" must be a string", "", ""},
           Case{R"({"cmd": "x", "args": [1]})", "Field \"args\" must be a JSON object", "", ""},
           Case{deep, "Request body is nested deeper than 256 levels", "", ""},
           Case{std::string(150000, '['), "Request body is nested deeper than 256 levels", "", ""},
           Case{deep_in_string, "", "x", R"({"a":")" + std::string(300, '[') + "\"}"},
           Case{at_limit, "", "x", R"({"a":)" + std::string(254, '[') + std::string(254, ']') + "}"},
           Case{"{\"cmd\": \"x\", \"args\": {\"a\": \"\xC0\x80\"}}", "Request body is not valid JSON", "", ""},
           Case{R"({"cmd": "x", "args": {"a": "\ud800"}})", "Request body is not valid JSON", "", ""},
           Case{R"({"cmd": "x"} {})", "Request body is not valid JSON", "", ""},
           Case{R"({"cmd": "a", "cmd": "b", "args": {"r": {"k": 1, "k": 2}, "t": "\u00e9\n"}})", "", "b",
                R"({"r":{"k":{"bytes":[],"subtype":null}},"t":"é\n"})"},
       }) {
    // Cut to 80 characters, since some bodies are very long.
    SCOPED_TRACE(c.body.substr(0, 80));
    IpcCall call = parse_ipc_body(c.body);
    EXPECT_EQ(call.error, c.error);
    // Also checked after an error: cmd has to be empty then.
    EXPECT_EQ(call.cmd, c.cmd);
    if (c.error.empty()) {
      EXPECT_EQ(dump_json(call.args), c.args);
    }
  }
}

TEST(ParsePageCodeBody, Cases) {
  struct Case {
    std::string body;
    std::optional<PageCodeBody> code;
  };
  // Stricter than /ipc about repeats: a second code or session refuses the body, even with the
  // same value. Unknown fields are ignored. session may be missing, but if present it has to be a
  // boolean. An empty code still parses, so judging the code itself is not this function's part.
  for (const Case& c : std::vector<Case>{{R"({"code": "ab12"})", PageCodeBody{"ab12"}},
                                         {R"({"code": ""})", PageCodeBody{""}},
                                         {R"({"code": "ab12", "other": 1})", PageCodeBody{"ab12"}},
                                         {R"({"code": "ab12", "session": true})", PageCodeBody{"ab12", true}},
                                         {R"({"code": "ab12", "session": false})", PageCodeBody{"ab12", false}},
                                         {R"({"code": "ab12", "session": "yes"})", std::nullopt},
                                         {R"({"code": "ab12", "session": true, "session": true})", std::nullopt},
                                         {R"({"code": "a", "code": "b"})", std::nullopt},
                                         {R"({"code": 12})", std::nullopt},
                                         {R"({})", std::nullopt},
                                         {R"(["ab12"])", std::nullopt},
                                         {"ab12", std::nullopt},
                                         {"", std::nullopt},
                                         {std::string(1000, '['), std::nullopt}}) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(parse_page_code_body(c.body), c.code);
  }
}

TEST(CookieValue, ValueOfTheName) {
  EXPECT_EQ(cookie_value("a=1; quenza-session-4321=xy; b=2", "quenza-session-4321"), "xy");
  EXPECT_EQ(cookie_value("quenza-session-4321=xy", "quenza-session-4321"), "xy");
  // Names are compared whole, so the cookie of port 43210 is not taken for that of 4321.
  EXPECT_EQ(cookie_value("quenza-session-43210=xy; flag", "quenza-session-4321"), std::nullopt);
  // A name without an equals sign counts as present with an empty value, which differs from a
  // missing cookie.
  EXPECT_EQ(cookie_value("quenza-session-4321", "quenza-session-4321"), "");
  EXPECT_EQ(cookie_value("", "quenza-session-4321"), std::nullopt);
  EXPECT_EQ(RequestGate(4321, std::nullopt).session_cookie_name(), "quenza-session-4321");
}

TEST(QueryValue, FirstValueOfTheName) {
  // The first of two values is taken. As with cookies, a bare name gives an empty value and an
  // absent one gives none.
  EXPECT_EQ(query_value("a=1&token=x&token=y", "token"), "x");
  EXPECT_EQ(query_value("a=1", "token"), std::nullopt);
  EXPECT_EQ(query_value("token", "token"), "");
  EXPECT_EQ(query_value("", "token"), std::nullopt);
}
