// Organisation management of the control-plane service over loopback: the
// admin of a business organisation, members who join through invite links,
// blocking, roles and the organisation's settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/controlplane_process.hpp"

namespace quenza::testing {
namespace {

// Sets up one business organisation for each test and drives it through its admin's token, the
// public invite form and ordinary sign-ins. An Org starts a service and signs up the admin; the
// tests then create an invite, let an account join with its token, sign that account in and
// compare what each role is answered. The order matters: an address can sign in or be looked up
// only after it has joined. What one step changes in the service stays for the rest of the test,
// so later counts and list positions depend on the earlier steps.
const std::string kPassword = "correct horse";

// Compares the whole body with the serialised object, so an extra field beside "error" fails as
// surely as another text.
void expect_error(const HttpReply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, Json({{"error", text}}).dump());
}

class Org {
 public:
  // The service member is built before this body runs, so the sign-up finds it up. The token and
  // id taken from the reply are what the other methods and the tests act with.
  Org() {
    // The angle brackets in the name let the invite tests see that the pages escape it, as in
    // "Engines &lt;Ltd&gt;".
    Json body = {{"email", "admin@example.com"}, {"password", kPassword}, {"displayName", "Ada"},
                 {"segment", "smb"}, {"orgName", "Engines <Ltd>"}};
    Json r = json_of(cp.request("POST", "/auth/signup", body));
    admin = r["token"];
    admin_id = r["user"]["id"];
  }

  // Sends the request with the admin's token. A wrong status is recorded without stopping the
  // test, and the parsed body is returned in either case.
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
            int want = 200) {
    auto reply = cp.request(method, path, body, admin);
    EXPECT_EQ(reply.status, want) << method << " " << path << ": " << reply.body;
    return json_of(reply);
  }

  // A new invite's token (the last segment of its link).
  std::string invite(Json body) {
    std::string url = call("POST", "/org/invites", body)["invite"]["inviteUrl"];
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the link begins with this service's own address and port.
    EXPECT_EQ(url.rfind(fmt::format("http://127.0.0.1:{}/invite/", cp.port()), 0), 0u) << url;
    return url.substr(url.rfind('/') + 1);
  }

  // Posts what the invite page's form would send, with no session token. Address and password go
  // in unescaped, so a caller must not pass characters with a meaning in a form, such as & or %;
  // the plus in the display name arrives as a blank, giving "New Member".
  HttpReply accept(const std::string& token, const std::string& email, const std::string& password = kPassword) {
    std::string form = fmt::format("email={}&password={}&displayName=New+Member", email, password);
    return cp.raw("POST", "/invite/" + token, form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // Uses the shared password, so it suits only accounts made with it. When a refusal is wanted,
  // its status is checked and an empty string comes back instead of a token.
  std::string login(const std::string& email, int want = 200) {
    Json body = {{"email", email}, {"password", kPassword}};
    auto reply = cp.request("POST", "/auth/login", body);
    EXPECT_EQ(reply.status, want) << reply.body;
    return want == 200 ? json_of(reply)["token"].get<std::string>() : std::string{};
  }

  std::string user_id_of(const std::string& email) {
    // The list is copied into a variable first: looping over an element of the returned temporary
    // would leave the loop with a reference into a destroyed object.
    Json members = call("GET", "/org/members")["members"];
    for (const Json& m : members)
      if (m["email"] == email) return m["userId"];
    ADD_FAILURE() << "no member " << email;
    return {};
  }

  ControlPlaneProcess cp;
  std::string admin, admin_id;
};

// A plain member tries the admin requests one after the other; the admin then reads the list to
// see that none of them took effect.
TEST(ControlPlaneOrg, OnlyAdminsManageTheOrganisation) {
  Org o;
  std::string token = o.invite({{"role", "member"}, {"maxUses", 5}, {"expiresInDays", 14}});
  ASSERT_EQ(o.accept(token, "member@example.com").status, 200);
  std::string member = o.login("member@example.com");
  std::string member_id = o.user_id_of("member@example.com");

  // The body is optional so that the GET and DELETE rows are sent without one.
  struct Case {
    std::string method, path;
    std::optional<Json> body;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/org/members", std::nullopt},
                                         {"PATCH", "/org/members/" + member_id + "/role", Json{{"role", "admin"}}},
                                         {"PATCH", "/org/members/" + o.admin_id + "/status", Json{{"status", "blocked"}}},
                                         {"DELETE", "/org/members/" + o.admin_id, std::nullopt},
                                         {"GET", "/org/invites", std::nullopt},
                                         {"POST", "/org/invites", Json{{"role", "admin"}}},
                                         {"GET", "/org/settings", std::nullopt},
                                         {"PATCH", "/org/settings", Json{{"membersCanViewCompanyKb", true}}}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    expect_error(o.cp.request(c.method, c.path, c.body, member), 403, "Admin role required");
  }

  // Had a refused request gone through, it would show here: the member would be an admin, or the
  // first account blocked or gone.
  Json members = o.call("GET", "/org/members")["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1], (Json{{"userId", member_id}, {"email", "member@example.com"}, {"displayName", "New Member"},
                              {"role", "member"}, {"userStatus", "active"}, {"memberStatus", "active"}}));
  EXPECT_EQ(members[0]["role"], "admin");

  // The setting reaches every member's /me.
  EXPECT_EQ(o.call("GET", "/org/settings"), (Json{{"membersCanViewCompanyKb", false}}));
  // The PATCH answers with the settings as they now stand, so no second read is needed.
  EXPECT_EQ(o.call("PATCH", "/org/settings", Json{{"membersCanViewCompanyKb", true}}),
            (Json{{"membersCanViewCompanyKb", true}}));
  // The member's token was issued before the change, so the value is looked up for the request and
  // not fixed at sign-in.
  EXPECT_EQ(json_of(o.cp.request("GET", "/me", std::nullopt, member))["membersCanViewCompanyKb"], true);
  expect_error(o.cp.request("PATCH", "/org/settings", Json{{"membersCanViewCompanyKb", "yes"}}, o.admin), 400,
               "membersCanViewCompanyKb must be true or false");
}

// Blocks and reactivates a member first, then uses the same pair to reach the rules that protect
// the last admin.
TEST(ControlPlaneOrg, BlockingEndsSessionsAndTheLastAdminStays) {
  Org o;
  std::string token = o.invite({{"role", "support"}, {"maxUses", 5}, {"expiresInDays", 14}});
  ASSERT_EQ(o.accept(token, "b@example.com").status, 200);
  std::string b = o.login("b@example.com");
  std::string b_id = o.user_id_of("b@example.com");

  o.call("PATCH", "/org/members/" + b_id + "/status", Json{{"status", "blocked"}});
  // The answer is 401 and not 403: the session itself is gone. Signing in with the right password
  // is what gives 403 while the block stands.
  expect_error(o.cp.request("GET", "/me", std::nullopt, b), 401, "Not signed in");
  o.login("b@example.com", 403);
  EXPECT_EQ(o.call("GET", "/org/members")["members"][1]["memberStatus"], "blocked");
  o.call("PATCH", "/org/members/" + b_id + "/status", Json{{"status", "active"}});
  // The old session stays ended; a fresh sign-in works.
  expect_error(o.cp.request("GET", "/me", std::nullopt, b), 401, "Not signed in");
  std::string again = o.login("b@example.com");
  EXPECT_EQ(o.cp.request("GET", "/me", std::nullopt, again).status, 200);

  struct Case {
    std::string name, method, path;
    Json body;
    int status;
    std::string error;
  };
  // The path names the caller's own account, which is what makes the block and the removal below
  // refusals of acting on oneself.
  const std::string self = "/org/members/" + o.admin_id;
  // The other member is active again but has the role support, so the first account is still the
  // only admin and cannot be demoted.
  for (const Case& c : std::vector<Case>{
           {"demote the last admin", "PATCH", self + "/role", {{"role", "member"}}, 400,
            "An organisation needs at least one active admin"},
           {"block oneself", "PATCH", self + "/status", {{"status", "blocked"}}, 400, "You cannot block yourself"},
           {"remove oneself", "DELETE", self, nullptr, 400, "You cannot remove yourself"},
           {"unknown role", "PATCH", "/org/members/" + b_id + "/role", {{"role", "owner"}}, 400, "Unknown role"},
           {"unknown status", "PATCH", "/org/members/" + b_id + "/status", {{"status", "gone"}}, 400,
            "Invalid status"},
           {"unknown member", "PATCH", "/org/members/nobody/role", {{"role", "member"}}, 404, "Member not found"}}) {
    SCOPED_TRACE(c.name);
    std::optional<Json> body;
    // A null body stands for no body at all; passed on as it is, it would be sent as the JSON text
    // "null".
    if (!c.body.is_null()) body = c.body;
    expect_error(o.cp.request(c.method, c.path, body, o.admin), c.status, c.error);
  }

  // With a second admin, the first may step down; that one is then the last.
  o.call("PATCH", "/org/members/" + b_id + "/role", Json{{"role", "admin"}});
  o.call("PATCH", self + "/role", Json{{"role", "member"}});
  // This session began while its account had the role support, yet it now acts as an admin, so a
  // new role needs no new sign-in. The refusal comes from the count of admins, now down to this
  // one.
  expect_error(o.cp.request("PATCH", "/org/members/" + b_id + "/role", Json{{"role", "member"}}, again), 400,
               "An organisation needs at least one active admin");
  // The status is not looked at here; the two checks that follow show the removal by its effects,
  // one member left and the removed account's token refused.
  o.cp.request("DELETE", self, std::nullopt, again);
  EXPECT_EQ(json_of(o.cp.request("GET", "/org/members", std::nullopt, again))["members"].size(), 1u);
  expect_error(o.cp.request("GET", "/me", std::nullopt, o.admin), 401, "Not signed in");
}

// Takes one invite through its single use, then covers joining with an existing account, an invite
// bound to an address, and links that have ended.
TEST(ControlPlaneOrg, InvitesJoinWithinTheirUsesExpiryAndAddress) {
  Org o;
  std::string once = o.invite({{"role", "member"}, {"maxUses", 1}, {"expiresInDays", 14}});
  auto page = o.cp.request("GET", "/invite/" + once);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Join Engines &lt;Ltd&gt;"), std::string::npos) << page.body;
  // The page must work without scripts, which fits the policy checked next: it starts from
  // allowing nothing.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.header("Content-Security-Policy").rfind("default-src 'none';", 0), 0u);
  EXPECT_EQ(page.header("Referrer-Policy"), "same-origin");

  auto joined = o.accept(once, "first@example.com");
  EXPECT_EQ(joined.status, 200);
  EXPECT_NE(joined.body.find("You joined Engines &lt;Ltd&gt; as User."), std::string::npos) << joined.body;
  // The single use is spent, so the second address gets 410. The failed sign-in after it shows
  // that the refused join left no account behind.
  EXPECT_EQ(o.accept(once, "second@example.com").status, 410);
  o.login("second@example.com", 401);
  Json invites = o.call("GET", "/org/invites")["invites"];
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["usedCount"], 1);
  EXPECT_EQ(invites[0]["maxUses"], 1);
  // An invite bound to no address leaves the field out altogether and does not send it as null.
  EXPECT_FALSE(invites[0].contains("email"));

  // An existing account joins with its own password.
  std::string open = o.invite({{"role", "admin"}, {"maxUses", 5}, {"expiresInDays", 14}});
  // The address already has an account, so the password in the form must be that account's own and
  // does not set a new one.
  EXPECT_EQ(o.accept(open, "first@example.com", "wrong password").status, 400);
  EXPECT_EQ(o.accept(open, "admin@example.com").body.find("already a member") != std::string::npos, true);

  std::string bound = o.invite({{"role", "member"}, {"email", " Bound@Example.com "}, {"maxUses", 3}});
  auto other = o.accept(bound, "other@example.com");
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("This invitation is for another email address"), std::string::npos);
  EXPECT_EQ(o.accept(bound, "bound@example.com").status, 200);

  std::string expired = o.invite({{"role", "member"}, {"maxUses", 3}});
  std::string revoked_token = o.invite({{"role", "member"}, {"maxUses", 3}});
  // The bound invite also has three uses, so the address test keeps it out. Of the two left, the
  // lower rowid is the one created first, the one to expire. It is set in the store because the
  // service takes no expiry shorter than a day.
  o.cp.sql("UPDATE invites SET expires_at = 1000 WHERE max_uses = 3 AND email IS NULL AND rowid = "
           "(SELECT min(rowid) FROM invites WHERE max_uses = 3 AND email IS NULL)");
  // The list starts with the newest invite, so the first entry is the one meant to be revoked. It
  // stays listed afterwards, marked with revokedAt.
  Json newest = o.call("GET", "/org/invites")["invites"][0];
  o.call("DELETE", "/org/invites/" + newest["id"].get<std::string>());
  EXPECT_TRUE(o.call("GET", "/org/invites")["invites"][0].contains("revokedAt"));
  struct Case {
    std::string name, token;
    int status;
    std::string text;
  };
  for (const Case& c : {Case{"expired", expired, 410, "This invite link has expired."},
                        Case{"revoked", revoked_token, 410, "This invite link has been revoked."},
                        Case{"unknown", "not-a-token", 404, "This invite link is not valid."}}) {
    SCOPED_TRACE(c.name);
    // Both the page and the form must refuse an ended link. The two requests are made while the
    // list is built, before either reply is checked.
    for (const auto& reply : {o.cp.request("GET", "/invite/" + c.token), o.accept(c.token, "late@example.com")}) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    }
  }
  o.login("late@example.com", 401);
  // The admin, first@ and bound@ make three; the refused joins added nobody.
  EXPECT_EQ(o.call("GET", "/org/members")["members"].size(), 3u);

  // The numbers lie just outside their ranges: 0 and 501 for uses from 1 to 500, and 0 for days
  // from 1 to 365.
  for (const auto& [body, error] : std::vector<std::pair<Json, std::string>>{
           {{{"role", "owner"}}, "Unknown role"},
           {{{"role", "member"}, {"maxUses", 501}}, "Max uses must be from 1 to 500"},
           {{{"role", "member"}, {"maxUses", 0}}, "Max uses must be from 1 to 500"},
           {{{"role", "member"}, {"expiresInDays", 0}}, "Expiry must be from 1 to 365 days"},
           {{{"role", "member"}, {"email", "nobody"}}, "Enter a valid email address"}}) {
    SCOPED_TRACE(body.dump());
    expect_error(o.cp.request("POST", "/org/invites", body, o.admin), 400, error);
  }
}

}  // namespace
}  // namespace quenza::testing
