/*
 * Serves the routes through which an organisation's admins manage its members, invites and
 * settings, and the web page where an invited person joins. Each admin handler takes the caller
 * from the request, calls require_admin before it touches the store, and works on the caller's own
 * org_id. Member changes check the stored row inside the same s.store.write that alters it. An
 * invite's token is derived from its id, found again through its digest in open_invite, and spent
 * in accept_invite, which adds the membership and counts the use together. add_org_routes binds
 * the handlers to the router.
 */
#include "org.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "accounts.hpp"
#include "keys.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::cp {

namespace {

// This limit and the next are also spelled out in the error texts of create_invite, so a new value
// has to be changed in both places.
constexpr int kMaxInviteUses = 500;
constexpr int kMaxInviteDays = 365;
// Caps the display name of an account created through an invite, counted in characters and not in
// bytes.
constexpr std::size_t kMaxOrgNameChars = 200;
constexpr std::size_t kFormBodyLimit = 16 * 1024;

// The roles that set_member_role and create_invite accept. A new role also needs a label in
// role_label, and is_admin_role and the SQL in keep_an_admin must agree on whether it manages the
// organisation.
const char* const kRoles[] = {"admin", "support", "member", "teacher", "student"};
const char kLastAdmin[] = "An organisation needs at least one active admin";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool known_role(std::string_view role) {
  return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

std::string role_label(std::string_view role) {
  if (role == "admin") return "Admin";
  if (role == "support") return "Support";
  if (role == "teacher") return "Teacher";
  if (role == "student") return "Student";
  // "member" lands here, as does any role without a label of its own.
  return "User";
}

// ---- members ------------------------------------------------------------

struct Membership {
  std::string role;
  std::string status;
};

// Reads the row through the caller's open transaction, so the role and status it returns still
// hold when the caller updates them. An id that belongs to another organisation gives the same 404
// as an unknown one.
Membership membership_of(Db& db, const std::string& org_id, const std::string& user_id) {
  auto stmt = db.prepare("SELECT role, status FROM memberships WHERE org_id = ?1 AND user_id = ?2");
  stmt.bind_all(org_id, user_id);
  if (!stmt.step()) throw HttpError(404, "Member not found");
  return Membership{stmt.text_or(0), stmt.text_or(1)};
}

// Refuses a change that would leave the organisation without an active
// admin: `member` is about to lose its admin role or its active status.
void keep_an_admin(Db& db, const std::string& org_id, const Membership& member) {
  // A member who is not an active admin is not in the count below, so losing them cannot lower it.
  if (!is_admin_role(member.role) || member.status != "active") return;
  // The role list must name the same roles as is_admin_role; otherwise the count and the test
  // above would speak of different people.
  auto stmt = db.prepare(
      "SELECT count(*) FROM memberships WHERE org_id = ?1 AND status = 'active' "
      "AND role IN ('admin', 'teacher')");
  stmt.bind(1, org_id);
  stmt.step();
  // The count still includes the member, so this has to run before the change. With two active
  // admins it reads 2 and the change goes on, leaving one; with one it reads 1 and is refused.
  if (stmt.get_int(0).value_or(0) <= 1) throw HttpError(400, kLastAdmin);
}

// A blocked or removed member's sessions in the organisation end at once.
void end_sessions(Db& db, const std::string& org_id, const std::string& user_id) {
  db.prepare("DELETE FROM tokens WHERE org_id = ?1 AND user_id = ?2").bind_all(org_id, user_id).run();
}

Response list_members(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  Json members = s.store.read([&](Db& db) {
    Json list = Json::array();
    // The rowid breaks ties, so members added at the same moment keep a steady order between
    // calls.
    auto stmt = db.prepare(
        "SELECT u.id, u.email, u.display_name, m.role, m.status FROM memberships m "
        "JOIN users u ON u.id = m.user_id WHERE m.org_id = ?1 ORDER BY m.created_at, m.rowid");
    stmt.bind(1, c.org_id);
    while (stmt.step())
      list.push_back(Json{{"userId", stmt.text_or(0)},
                          {"email", stmt.text_or(1)},
                          {"displayName", stmt.text_or(2)},
                          {"role", stmt.text_or(3)},
                          {"userStatus", "active"},
                          {"memberStatus", stmt.text_or(4)}});
    return list;
  });
  return Response::json(Json{{"members", std::move(members)}});
}

// A missing key, a null and a value of another type all come back as an empty string, which the
// role and status checks of the callers then refuse.
std::string string_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

Response set_member_role(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  std::string role = string_field(req.json_body(), "role");
  if (!known_role(role)) throw HttpError(400, "Unknown role");
  const std::string& user_id = req.params[0];
  s.store.write([&](Db& db) {
    Membership member = membership_of(db, c.org_id, user_id);
    // A move between two admin roles, such as admin to teacher, leaves the number of admins as it
    // was and needs no check.
    if (!is_admin_role(role)) keep_an_admin(db, c.org_id, member);
    db.prepare("UPDATE memberships SET role = ?1 WHERE org_id = ?2 AND user_id = ?3")
        .bind_all(role, c.org_id, user_id)
        .run();
  });
  return Response::json(Json{{"ok", true}});
}

Response set_member_status(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  std::string status = string_field(req.json_body(), "status");
  if (status != "blocked" && status != "active") throw HttpError(400, "Invalid status");
  const std::string& user_id = req.params[0];
  // Refused before the store is opened. Unblocking yourself is not covered, since that takes
  // nothing away.
  if (status == "blocked" && user_id == c.user_id) throw HttpError(400, "You cannot block yourself");
  s.store.write([&](Db& db) {
    Membership member = membership_of(db, c.org_id, user_id);
    // Only blocking can cost the organisation an admin or has sessions to end; setting "active"
    // goes straight to the update. Blocking a member who is already blocked passes the admin check
    // and changes nothing more than any tokens left over.
    if (status == "blocked") {
      keep_an_admin(db, c.org_id, member);
      end_sessions(db, c.org_id, user_id);
    }
    db.prepare("UPDATE memberships SET status = ?1 WHERE org_id = ?2 AND user_id = ?3")
        .bind_all(status, c.org_id, user_id)
        .run();
  });
  return Response::json(Json{{"ok", true}});
}

Response remove_member(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  const std::string& user_id = req.params[0];
  if (user_id == c.user_id) throw HttpError(400, "You cannot remove yourself");
  // The check, the end of the sessions and the delete share one write. Only the membership and the
  // organisation's tokens go; the row in users stays, so the person can join again through a new
  // invite.
  s.store.write([&](Db& db) {
    Membership member = membership_of(db, c.org_id, user_id);
    keep_an_admin(db, c.org_id, member);
    end_sessions(db, c.org_id, user_id);
    db.prepare("DELETE FROM memberships WHERE org_id = ?1 AND user_id = ?2").bind_all(c.org_id, user_id).run();
  });
  return Response::json(Json{{"ok", true}});
}

// ---- invites ------------------------------------------------------------

// An invite's token is derived from its id under a key of the service, so
// only its digest is stored and the link can still be shown again.
std::string invite_token(const Service& s, const std::string& invite_id) {
  // Part of the key derivation: another text here, or another master key, gives every invite a
  // different token, and links already sent would no longer match their stored digests.
  static const char kInfo[] = "quenza invite links";
  std::string key = hkdf_sha256(s.master_key, "", kInfo);
  // The same id gives the same token each time, which lets invite_json rebuild the link. The
  // base64url form can stand in a URL path as it is.
  return base64url(hmac_sha256(key, invite_id));
}

std::string invite_url(const Service& s, const std::string& token) {
  return fmt::format("{}/invite/{}", s.base_url, token);
}

// read_invite takes these columns by position, and open_invite repeats the list with a table
// prefix. Adding or moving a column means changing all three together.
const char kInviteColumns[] =
    "id, role, email, max_uses, used_count, expires_at, revoked_at, created_at, org_id";

struct Invite {
  std::string id, role;
  // Set when the invite is meant for one address; empty when any address may use it.
  std::optional<std::string> email;
  // The expiry is in Unix seconds, whereas created_at and revoked_at are kept as text.
  std::int64_t max_uses = 0, used_count = 0, expires_at = 0;
  // Having a value at all marks the invite as revoked; the time itself is just shown.
  std::optional<std::string> revoked_at;
  std::string created_at, org_id;
};

Invite read_invite(const Query& st) {
  // A null number reads as 0, which open_invite treats as unusable: an expiry of 0 lies in the
  // past, and 0 allowed uses are already reached.
  return Invite{st.text_or(0), st.text_or(1), st.get_text(2), st.get_int(3).value_or(0),
                st.get_int(4).value_or(0), st.get_int(5).value_or(0), st.get_text(6), st.text_or(7),
                st.text_or(8)};
}

// The email and revokedAt keys are left out when unset, not sent as null. The link is computed
// afresh from the id, and is included for revoked and expired invites too.
Json invite_json(const Service& s, const Invite& i) {
  Json j = {{"id", i.id}, {"role", i.role}};
  if (i.email) j["email"] = *i.email;
  j["maxUses"] = i.max_uses;
  j["usedCount"] = i.used_count;
  j["inviteUrl"] = invite_url(s, invite_token(s, i.id));
  j["expiresAt"] = rfc3339(i.expires_at, 0);
  j["createdAt"] = i.created_at;
  if (i.revoked_at) j["revokedAt"] = *i.revoked_at;
  return j;
}

// Reads an optional whole number from lo to hi, both included. A missing or null value gives the
// fallback, which is not itself checked against the range; a fraction, a string or a number out of
// range is a 400 with the caller's text.
int whole_number(const Json& body, const char* key, int fallback, int lo, int hi, const char* error) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  // The range is tested on the 64-bit value before it is narrowed to int, so 4294967297 is refused
  // instead of wrapping round to 1.
  if (!it->is_number_integer() || it->get<std::int64_t>() < lo || it->get<std::int64_t>() > hi)
    throw HttpError(400, error);
  return it->get<int>();
}

Response list_invites(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  Json invites = s.store.read([&](Db& db) {
    Json list = Json::array();
    auto stmt = db.prepare(fmt::format(
        "SELECT {} FROM invites WHERE org_id = ?1 ORDER BY created_at DESC, rowid DESC", kInviteColumns));
    stmt.bind(1, c.org_id);
    while (stmt.step()) list.push_back(invite_json(s, read_invite(stmt)));
    return list;
  });
  return Response::json(Json{{"invites", std::move(invites)}});
}

Response create_invite(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  Json body = req.json_body();
  Invite invite;
  invite.id = uuid_v4();
  invite.org_id = c.org_id;
  // Leaving the role out means "member", but a role that is present and not a string becomes empty
  // and is refused below.
  invite.role = body.contains("role") ? string_field(body, "role") : "member";
  if (!known_role(invite.role)) throw HttpError(400, "Unknown role");
  // The address is stored in normalised form, because accept_invite compares it with the
  // normalised address from the form. A blank one makes an invite that is open to any address.
  std::string email = normalize_email(string_field(body, "email"));
  if (!email.empty()) {
    if (!is_valid_email(email)) throw HttpError(400, "Enter a valid email address");
    invite.email = email;
  }
  invite.max_uses = whole_number(body, "maxUses", 1, 1, kMaxInviteUses, "Max uses must be from 1 to 500");
  int days = whole_number(body, "expiresInDays", 14, 1, kMaxInviteDays, "Expiry must be from 1 to 365 days");
  // The default of 14 days adds 14 * 86400 = 1209600 seconds to the present time.
  invite.expires_at = unix_seconds() + std::int64_t{days} * 86400;
  invite.created_at = rfc3339_now();
  // Needs invite.id to be set already. The digest goes into token_hash, where open_invite looks
  // for it.
  std::string digest = token_digest(invite_token(s, invite.id));
  s.store.write([&](Db& db) {
    db.prepare("INSERT INTO invites (id, org_id, token_hash, role, email, max_uses, expires_at, created_at, "
               "created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
        .bind_all(invite.id, invite.org_id, digest, invite.role, invite.email, invite.max_uses,
                  invite.expires_at, invite.created_at, c.user_id)
        .run();
  });
  return Response::json(Json{{"invite", invite_json(s, invite)}});
}

Response revoke_invite(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  s.store.write([&](Db& db) {
    // Ties the invite to the caller's organisation. The update below goes by id alone and relies
    // on this check in the same write.
    auto stmt = db.prepare("SELECT 1 FROM invites WHERE id = ?1 AND org_id = ?2");
    stmt.bind_all(req.params[0], c.org_id);
    if (!stmt.step()) throw HttpError(404, "Invite not found");
    // The condition on revoked_at keeps the time of the first revocation, so a second call also
    // answers ok but changes nothing.
    db.prepare("UPDATE invites SET revoked_at = ?1 WHERE id = ?2 AND revoked_at IS NULL")
        .bind_all(rfc3339_now(), req.params[0])
        .run();
  });
  return Response::json(Json{{"ok", true}});
}

// ---- organisation settings ----------------------------------------------

Json settings_json(Db& db, const std::string& org_id) {
  auto stmt = db.prepare("SELECT members_can_view_company_kb FROM orgs WHERE id = ?1");
  stmt.bind(1, org_id);
  if (!stmt.step()) throw HttpError(404, "Organisation not found");
  // A null in the column reads as false.
  return Json{{"membersCanViewCompanyKb", stmt.get_int(0).value_or(0) != 0}};
}

Response get_settings(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  return Response::json(s.store.read([&](Db& db) { return settings_json(db, c.org_id); }));
}

Response patch_settings(Service& s, const Request& req) {
  const Caller& c = req.who();
  require_admin(c);
  Json body = req.json_body();
  auto it = body.find("membersCanViewCompanyKb");
  // Demands a real JSON boolean; 0, 1 or "true" is refused, and so is a body without the key.
  if (it == body.end() || !it->is_boolean()) throw HttpError(400, "membersCanViewCompanyKb must be true or false");
  bool value = it->get<bool>();
  Json result = s.store.write([&](Db& db) {
    db.prepare("UPDATE orgs SET members_can_view_company_kb = ?1 WHERE id = ?2")
        .bind_all(value ? 1 : 0, c.org_id)
        .run();
    // Reading the row back in the same write returns what is now stored, and gives a 404 if the
    // update found no organisation to change.
    return settings_json(db, c.org_id);
  });
  return Response::json(result);
}

// ---- the invite page ----------------------------------------------------

std::string html_escape(std::string_view raw) {
  // Invalid bytes are dealt with first. After that the loop can go byte by byte, since no byte of
  // a multi-byte UTF-8 character equals one of the five ASCII characters replaced here.
  std::string text = text::to_valid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Both kinds of quote are replaced, so the result also fits inside a quoted attribute, as
      // invite_form uses it.
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The link carries a secret: no script, no outside resource, no referrer
// to other sites (a same-origin one keeps the form's Origin header),
// and the form posts only back to this service.
Response invite_page(int status, const std::string& body_html) {
  // body_html goes into the page as it stands, so callers must pass every outside value through
  // html_escape first.
  Response r = Response::html(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Join on Quenza</title>"
      "<style>body{font-family:system-ui,sans-serif;max-width:28rem;margin:3rem auto;padding:0 1rem;line-height:1.5}"
      "label{display:block;margin:.75rem 0 .25rem}input{width:100%;padding:.4rem;box-sizing:border-box}"
      "button{margin-top:1rem;padding:.5rem 1rem}.error{color:#b91c1c}</style></head><body>" +
      body_html + "</body></html>\n");
  r.status = status;
  // The inline style block above needs 'unsafe-inline' for styles; without it the page would show
  // unstyled.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                         "frame-ancestors 'none'; base-uri 'none'");
  r.headers.emplace_back("Referrer-Policy", "same-origin");
  return r;
}

Response invite_message(int status, const std::string& text) {
  // Escapes the text here, so callers pass plain text, organisation names included, and must not
  // escape it beforehand.
  return invite_page(status, "<h1>Invitation</h1><p>" + html_escape(text) + "</p>");
}

struct OpenInvite {
  Invite invite;
  std::string org_name, org_segment;
};

// The invite behind a token while it can still be used; otherwise the
// page's refusal.
std::variant<OpenInvite, Response> open_invite(Db& db, const std::string& token) {
  // The columns must keep the order of kInviteColumns for read_invite; the organisation's name and
  // segment follow at positions 9 and 10.
  auto stmt = db.prepare(fmt::format(
      "SELECT {}, o.name, o.segment FROM invites i JOIN orgs o ON o.id = i.org_id WHERE i.token_hash = ?1",
      "i.id, i.role, i.email, i.max_uses, i.used_count, i.expires_at, i.revoked_at, i.created_at, i.org_id"));
  stmt.bind(1, token_digest(token));
  if (!stmt.step()) return invite_message(404, "This invite link is not valid.");
  OpenInvite open{read_invite(stmt), stmt.text_or(9), stmt.text_or(10)};
  // The first reason that applies is the one shown, so an invite both revoked and expired is
  // reported as revoked.
  if (open.invite.revoked_at) return invite_message(410, "This invite link has been revoked.");
  // The second of expiry itself already counts as expired.
  if (open.invite.expires_at <= unix_seconds()) return invite_message(410, "This invite link has expired.");
  // An invite for one use has used_count 0 until someone joins; at 1 it is refused here.
  if (open.invite.used_count >= open.invite.max_uses)
    return invite_message(410, "This invite link has already been used.");
  return open;
}

// Draws the join form, both for the first visit and after a failed try. A retry passes the error,
// email and name so they are filled in again; the password has to be typed anew.
Response invite_form(const OpenInvite& open, const std::string& token, int status = 200,
                     const std::string& error = {}, const std::string& email = {}, const std::string& name = {}) {
  std::string html = "<h1>Join " + html_escape(open.org_name) + "</h1><p>You are invited as " +
                     html_escape(role_label(open.invite.role)) +
                     ". Sign in with your Quenza account, or choose a password to create one.</p>";
  if (!error.empty()) html += "<p class=\"error\" role=\"alert\">" + html_escape(error) + "</p>";
  html += "<form method=\"post\" action=\"/invite/" + html_escape(token) + "\">";
  // An address fixed by the invite wins over the typed one. The readonly mark binds only the
  // browser, which is why accept_invite compares the address again.
  std::string shown_email = open.invite.email.value_or(email);
  html += "<label for=\"email\">Email</label><input id=\"email\" name=\"email\" type=\"email\" required "
          "autocomplete=\"email\" value=\"" + html_escape(shown_email) + "\"" +
          (open.invite.email ? " readonly" : "") + ">";
  html += "<label for=\"password\">Password</label><input id=\"password\" name=\"password\" type=\"password\" "
          "required minlength=\"8\" autocomplete=\"current-password\">";
  html += "<label for=\"displayName\">Your name (new accounts)</label><input id=\"displayName\" "
          "name=\"displayName\" autocomplete=\"name\" value=\"" + html_escape(name) + "\">";
  html += "<button type=\"submit\">Join</button></form>";
  return invite_page(status, html);
}

Response show_invite(Service& s, const Request& req) {
  const std::string& token = req.params[0];
  // Only reads: opening the link does not use it up, and the use is counted when the form is
  // accepted.
  auto found = s.store.read([&](Db& db) { return open_invite(db, token); });
  if (auto* refusal = std::get_if<Response>(&found)) return std::move(*refusal);
  return invite_form(std::get<OpenInvite>(found), token);
}

// Works in three steps: a read finds the invite and any account with the email, the password is
// then checked or hashed outside any transaction, and a write checks the invite again and joins.
// Wrong input shows the form again with a 400, while an unusable invite gets its refusal page.
Response accept_invite(Service& s, const Request& req) {
  const std::string& token = req.params[0];
  // The form's fields, read as a query string is.
  Request form;
  form.query = req.body;
  std::string email = normalize_email(form.query_param("email").value_or(""));
  std::string password = form.query_param("password").value_or("");
  std::string name_field = form.query_param("displayName").value_or("");

  struct Account {
    std::string id;
    // Empty for an account that has no password and so cannot be confirmed through this form.
    std::optional<std::string> hash;
  };
  struct Found {
    OpenInvite open;
    // Empty when no user has this email; the join then creates one.
    std::optional<Account> account;
  };
  auto found = s.store.read([&](Db& db) -> std::variant<Found, Response> {
    auto open = open_invite(db, token);
    if (auto* refusal = std::get_if<Response>(&open)) return std::move(*refusal);
    Found f{std::get<OpenInvite>(std::move(open)), std::nullopt};
    // Looks up the address before it is validated; a malformed one simply goes on to the error
    // below.
    auto user = db.prepare("SELECT id, password_hash FROM users WHERE email = ?1");
    user.bind(1, email);
    if (user.step()) f.account = Account{user.text_or(0), user.get_text(1)};
    return f;
  });
  if (auto* refusal = std::get_if<Response>(&found)) return std::move(*refusal);
  Found& f = std::get<Found>(found);
  auto again = [&](const std::string& error) { return invite_form(f.open, token, 400, error, email, name_field); };

  // From here on a failure returns the form, with the email in its normalised form and the name as
  // typed.
  if (!is_valid_email(email)) return again("Enter a valid email address");
  if (f.open.invite.email && *f.open.invite.email != email)
    return again("This invitation is for another email address");
  // Asked before the password is looked at, so a blocked caller's guess is not tested.
  if (s.sign_in_limiter.blocked(req.client_address, email, s.limiter_now())) return again("Too many sign-in attempts — try again in a minute");

  std::optional<std::string> new_hash;
  if (f.account) {
    // The test for a hash comes first, as there is nothing to verify without one. Either way the
    // try counts as failed with the limiter.
    if (!f.account->hash || !verify_password(password, *f.account->hash)) {
      s.sign_in_limiter.failed(req.client_address, email, s.limiter_now());
      return again(f.account->hash ? "Invalid email or password"
                                   : "This account signs in with Google; ask for help to join");
    }
    s.sign_in_limiter.succeeded(req.client_address, email, s.limiter_now());
  } else {
    // The rules for a good password apply to new accounts only; an existing account just has to
    // match its hash.
    if (auto problem = password_problem(password, email)) return again(*problem);
    // Hashed before the write begins, so the transaction does not stay open during the work.
    new_hash = hash_password(password, s.kdf);
  }

  const std::string now = rfc3339_now();
  // Yields the label of the role on success, or the page to show when the join did not happen.
  auto outcome = s.store.write([&](Db& db) -> std::variant<std::string, Response> {
    // Uses and expiry are checked again inside the transaction that counts
    // the use, so two joins at once cannot pass a last use twice.
    auto open = open_invite(db, token);
    if (auto* refusal = std::get_if<Response>(&open)) return std::move(*refusal);
    // Role and organisation come from this fresh read, while the texts below use the organisation
    // name of the first read.
    const Invite& invite = std::get<OpenInvite>(open).invite;
    std::string user_id;
    if (f.account) {
      user_id = f.account->id;
      auto existing = db.prepare("SELECT status FROM memberships WHERE org_id = ?1 AND user_id = ?2");
      existing.bind_all(invite.org_id, user_id);
      // Returns before used_count is raised, so a member who opens the link again does not spend a
      // use.
      if (existing.step())
        return existing.text_or(0) == "blocked"
                   ? invite_message(403, "This account is blocked in " + f.open.org_name + ".")
                   : invite_message(200, "You are already a member of " + f.open.org_name + ".");
    } else {
      user_id = uuid_v4();
      std::string name = std::string(text::trim(text::to_valid_utf8(name_field)));
      // A blank name falls back to the part of the email before the @. The cut to 200 characters
      // comes afterwards, so it covers the fallback too.
      if (name.empty()) name = email.substr(0, email.find('@'));
      name = std::string(text::take_chars(name, kMaxOrgNameChars));
      try {
        db.prepare("INSERT INTO users (id, email, display_name, segment, password_hash, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
            .bind_all(user_id, email, name, f.open.org_segment, new_hash, now)
            .run();
      } catch (const sql::SqlError& e) {
        // Another request may have created the same email since the read above. This is the first
        // insert of the write, so no membership and no use has been recorded yet.
        if (is_unique_violation(e)) return invite_message(409, "This account was just created; open the link again.");
        throw;
      }
    }
    db.prepare("INSERT INTO memberships (org_id, user_id, role, created_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(invite.org_id, user_id, invite.role, now)
        .run();
    // In the same write as the new membership, so the number of uses and the number of joins stay
    // in step.
    db.prepare("UPDATE invites SET used_count = used_count + 1 WHERE id = ?1").bind(1, invite.id).run();
    return role_label(invite.role);
  });
  if (auto* refusal = std::get_if<Response>(&outcome)) return std::move(*refusal);
  return invite_message(200, fmt::format("You joined {} as {}. Open Quenza and sign in with {}.", f.open.org_name,
                                         std::get<std::string>(outcome), email));
}

}  // namespace

// The one test of who manages an organisation; the role list in the SQL of keep_an_admin must
// match it.
bool is_admin_role(std::string_view role) { return role == "admin" || role == "teacher"; }

// Judges by the role carried in the caller, without a query, so handlers can call it before
// opening the store.
void require_admin(const Caller& caller) {
  if (!is_admin_role(caller.role)) throw HttpError(403, "Admin role required");
}

void add_org_routes(Router& router, Service& s) {
  auto add = [&](const char* method, const char* path, auto fn, bool needs_token = true,
                 std::size_t limit = kDefaultBodyLimit) {
    // The handler is copied into the route but the service is held by reference, so the service
    // must outlive the router.
    router.add(Route{method, path, [&s, fn](Request& req) { return fn(s, req); }, needs_token, limit});
  };
  add("GET", "/org/members", list_members);
  add("PATCH", "/org/members/{userId}/role", set_member_role);
  add("PATCH", "/org/members/{userId}/status", set_member_status);
  add("DELETE", "/org/members/{userId}", remove_member);
  add("GET", "/org/invites", list_invites);
  add("POST", "/org/invites", create_invite);
  add("DELETE", "/org/invites/{id}", revoke_invite);
  add("GET", "/org/settings", get_settings);
  add("PATCH", "/org/settings", patch_settings);
  // These two routes need no token, because the visitor may have no account yet; their handlers
  // therefore do not call req.who(). The path's token is what gives access.
  add("GET", "/invite/{token}", show_invite, false);
  add("POST", "/invite/{token}", accept_invite, false, kFormBodyLimit);
}

}  // namespace quenza::cp
