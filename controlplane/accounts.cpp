/*
 * Serves the account side of the control plane: sign-up, password and Google sign-in, sessions,
 * password change, data export and account deletion. Handlers take the shared Service and a
 * request, validate the input, do their database work in store.read or store.write callbacks, and
 * refuse by throwing HttpError. Password and Google sign-ins end alike, with issue_token and
 * auth_result inside one write. The Google path spans several requests joined by a row in
 * google_states: google_start creates it, fake_consent attaches an account, and google_poll trades
 * it for a token. Login, account deletion and password change share one attempt limiter, and
 * add_account_routes connects the handlers to their paths.
 */
#include "accounts.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::cp {

// Treats a missing key and a value of another type alike, as an empty string, so callers need only
// their normal checks for blank input and a number sent as a password does not raise a type error.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

namespace {

// Counted in characters, not bytes, by password_problem.
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxNameChars = 200;
// A state started at second 1000 gets expires_at 1600 and is found up to second 1599; find_state
// and the clean-up in google_start agree on that boundary.
constexpr std::int64_t kGoogleStateSeconds = 10 * 60;

// Shared by login, delete_account and change_password, the three routes that check a current
// password.
const char kTooManyAttempts[] = "Too many sign-in attempts — try again in a minute";

// The most common passwords of eight characters or more in published lists
// of leaked passwords, lower-cased: the first ones an attacker tries.
const char* const kCommonPasswords[] = {
    "password", "password1", "password12", "password123", "password1234", "passw0rd", "p@ssw0rd",
    "p@ssword", "12345678", "123456789", "1234567890", "0123456789", "1234567891", "12341234",
    "123123123", "123451234", "1234512345", "987654321", "87654321", "9876543210", "11223344",
    "12344321", "147258369", "159753456", "741852963", "123456789a", "a1234567", "a12345678",
    "aa123456", "abc12345", "abcd1234", "1234abcd", "abcdefgh", "abcdefg1", "qwertyui", "qwertyuiop",
    "qwerty12", "qwerty123", "qwerty1234", "qwer1234", "1234qwer", "1q2w3e4r", "1q2w3e4r5t",
    "q1w2e3r4", "q1w2e3r4t5", "1qaz2wsx", "1qazxsw2", "zaq12wsx", "qazwsxedc", "123qweasd",
    "asdfghjk", "asdfghjkl", "asdf1234", "zxcvbnm1", "zxcvbnm123", "iloveyou", "iloveyou1",
    "sunshine", "princess", "football", "baseball", "basketball", "welcome1", "welcome123",
    "letmein1", "letmein123", "trustno1", "superman", "starwars", "whatever", "computer",
    "michelle", "jennifer", "jordan23", "liverpool", "chelsea1", "arsenal1", "michael1",
    "samsung1", "pokemon1", "internet", "freedom1", "corvette", "maverick", "mercedes",
    "changeme", "secret123", "admin123", "administrator", "monkey123", "dragon123", "shadow123",
    "master123", "charlie1", "football1", "baseball1", "sunshine1", "princess1", "superman1",
    "qwerty123456", "1q2w3e4r5t6y", "123456abc", "abc123456", "password!", "iloveyou!"};

const char kRepeatedPattern[] = "Password must not be a short pattern repeated, like abcabcabc";
const char kContainsEmailName[] = "Password must not contain the name of your email address";
// A shorter name part ("al@…") is too likely to occur by chance.
constexpr std::size_t kMinNameInPasswordChars = 3;

// Whether the text (by characters) is a piece of at most half its length
// said again and again, the last time perhaps cut short: "abcabcabc",
// "abab abab", "xyzxyzx".
bool is_repeated_pattern(std::string_view text) {
  // Decoded to code points first, so that a period counts characters and cannot split a multi-byte
  // one.
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(text::next_char(text, pos));
  // A text has period p when every character equals the one p places before it. For "xyzxyzx", 7
  // characters, period 3 is tried because 6 <= 7, and positions 3 to 6 match positions 0 to 3, so
  // it repeats. The bound demands at least two full copies; a text of zero or one character has no
  // period to try and returns false.
  for (std::size_t period = 1; 2 * period <= chars.size(); ++period) {
    bool repeats = true;
    for (std::size_t i = period; repeats && i < chars.size(); ++i) repeats = chars[i] == chars[i - period];
    if (repeats) return true;
  }
  return false;
}

// Trims the name, puts the fallback in place of a blank one, and cuts the result to kMaxNameChars
// characters. Invalid UTF-8 is repaired before the cut, so the cut counts valid characters.
std::string clean_name(std::string_view name, std::string_view fallback) {
  auto trimmed = text::trim(name);
  if (trimmed.empty()) trimmed = fallback;
  return std::string(text::take_chars(text::to_valid_utf8(trimmed), kMaxNameChars));
}

// Builds the user object sent to clients. A missing row means the account has gone since the
// caller was identified, so it is answered as not signed in rather than as not found.
Json user_json(Db& db, const std::string& user_id) {
  auto stmt = db.prepare("SELECT id, email, display_name, segment FROM users WHERE id = ?1");
  stmt.bind(1, user_id);
  if (!stmt.step()) throw HttpError(401, "Not signed in");
  return Json{{"id", stmt.text_or(0)},
              {"email", stmt.text_or(1)},
              {"displayName", stmt.text_or(2)},
              {"segment", stmt.text_or(3)}};
}

Json org_json(Db& db, const std::string& org_id) {
  auto stmt = db.prepare("SELECT id, name, segment, members_can_view_company_kb FROM orgs WHERE id = ?1");
  stmt.bind(1, org_id);
  if (!stmt.step()) throw HttpError(401, "Not signed in");
  // The flag is stored as an integer: NULL and 0 both become false, any other value true.
  return Json{{"id", stmt.text_or(0)},
              {"name", stmt.text_or(1)},
              {"segment", stmt.text_or(2)},
              {"membersCanViewCompanyKb", stmt.get_int(3).value_or(0) != 0}};
}

// Returns an empty string when the user has no membership in the organisation. It does not look at
// the membership's status; sign_in_org is where only active ones count.
std::string role_of(Db& db, const std::string& user_id, const std::string& org_id) {
  auto stmt = db.prepare("SELECT role FROM memberships WHERE user_id = ?1 AND org_id = ?2");
  stmt.bind_all(user_id, org_id);
  return stmt.step() ? stmt.text_or(0) : std::string{};
}

// The organisation a sign-in enters: the oldest active membership.
std::optional<std::string> sign_in_org(Db& db, const std::string& user_id) {
  // The rowid settles ties between memberships with the same created_at, so repeated sign-ins
  // enter the same organisation.
  auto stmt = db.prepare(
      "SELECT org_id FROM memberships WHERE user_id = ?1 AND status = 'active' "
      "ORDER BY created_at, rowid LIMIT 1");
  stmt.bind(1, user_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.text_or(0);
}

struct NewAccount {
  std::string email;
  // Unset for an account made through Google sign-in; login, delete_account and change_password
  // each branch on that.
  std::optional<std::string> password_hash;
  std::string display_name;
  std::string segment;
  std::string org_name;
};

struct AccountIds {
  std::string user_id;
  std::string org_id;
};

// Writes the user, the organisation and the membership inside the caller's
// transaction; 409 when the e-mail is taken.
AccountIds create_account(Db& db, const NewAccount& a) {
  // Both ids are made here rather than by the database, because the membership row and the caller
  // need them.
  AccountIds ids{uuid_v4(), uuid_v4()};
  const std::string now = rfc3339_now();
  try {
    db.prepare("INSERT INTO users (id, email, display_name, segment, password_hash, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(ids.user_id, a.email, a.display_name, a.segment, a.password_hash, now)
        .run();
  } catch (const sql::SqlError& e) {
    // Closes the gap between signup's earlier lookup and this insert: if another request took the
    // e-mail in between, the unique constraint fails and the client gets the same 409. Other SQL
    // errors pass through unchanged.
    if (is_unique_violation(e)) throw HttpError(409, "Account already exists");
    throw;
  }
  db.prepare("INSERT INTO orgs (id, name, segment, created_at) VALUES (?1, ?2, ?3, ?4)")
      .bind_all(ids.org_id, a.org_name, a.segment, now)
      .run();
  // The status column is not named, so a new membership takes its default, and sign_in_org will
  // later select only 'active' rows.
  db.prepare("INSERT INTO memberships (org_id, user_id, role, created_at) VALUES (?1, ?2, ?3, ?4)")
      .bind_all(ids.org_id, ids.user_id, *role_for_segment(a.segment), now)
      .run();
  return ids;
}

void check_new_password(std::string_view password, std::string_view email) {
  if (auto problem = password_problem(password, email)) throw HttpError(400, *problem);
}

// Uses role_for_segment as the list of valid account types, so a new type needs adding only there
// to be accepted here.
std::string checked_segment(const Json& body) {
  std::string segment = text_field(body, "segment");
  if (!role_for_segment(segment)) throw HttpError(400, "Unknown account type");
  return segment;
}

// Validates everything that needs no database first, then looks up the e-mail, hashes the password
// and writes. The account, its first token and the reply are made in one write, so a failure in
// any of them does not leave a user without an organisation or session.
Response signup(Service& s, const Request& req) {
  Json body = req.json_body();
  NewAccount account;
  account.email = normalize_email(text_field(body, "email"));
  if (!is_valid_email(account.email)) throw HttpError(400, "Enter a valid email address");
  std::string password = text_field(body, "password");
  check_new_password(password, account.email);
  account.segment = checked_segment(body);
  account.display_name = clean_name(text_field(body, "displayName"), "User");
  // The organisation falls back to the display name, which has already been cleaned: a blank
  // orgName with displayName " Ann " gives an organisation called "Ann".
  account.org_name = clean_name(text_field(body, "orgName"), account.display_name);

  // A taken e-mail is answered before the slow hash; the insert checks again.
  bool taken = s.store.read([&](Db& db) {
    auto stmt = db.prepare("SELECT 1 FROM users WHERE email = ?1");
    stmt.bind(1, account.email);
    return stmt.step();
  });
  if (taken) throw HttpError(409, "Account already exists");
  // Hashed between the read and the write, so the slow work does not hold the write transaction
  // open.
  account.password_hash = hash_password(password, s.kdf);

  Json result = s.store.write([&](Db& db) {
    AccountIds ids = create_account(db, account);
    std::string token = issue_token(db, ids.user_id, ids.org_id, s.now());
    return auth_result(db, token, ids.user_id, ids.org_id);
  });
  s.sign_in_limiter.succeeded(req.client_address, account.email, s.limiter_now());
  return Response::json(result);
}

// Checks the limiter, verifies the password, records the outcome, and only then opens a session.
// An unknown e-mail, a wrong password and an account without a password all give the same 401 and
// all count as failed attempts.
Response login(Service& s, const Request& req) {
  Json body = req.json_body();
  std::string email = normalize_email(text_field(body, "email"));
  std::string password = text_field(body, "password");
  // Comes before the hash work, so a blocked caller does not cost a slow verification.
  if (s.sign_in_limiter.blocked(req.client_address, email, s.limiter_now())) throw HttpError(429, kTooManyAttempts);

  struct Found {
    std::string id;
    std::optional<std::string> hash;
  };
  auto found = s.store.read([&](Db& db) -> std::optional<Found> {
    auto stmt = db.prepare("SELECT id, password_hash FROM users WHERE email = ?1");
    stmt.bind(1, email);
    if (!stmt.step()) return std::nullopt;
    return Found{stmt.text_or(0), stmt.get_text(1)};
  });
  // An unknown e-mail costs as much as a wrong password, so the answer time
  // does not tell which accounts exist.
  static const std::string dummy = hash_password("not a password", s.kdf);
  // The order of the operands matters: verify_password comes first so that it runs in every case.
  // The later tests then reject a match against the dummy hash, so its known text cannot sign
  // anyone in.
  bool ok = verify_password(password, found && found->hash ? *found->hash : dummy) && found &&
            found->hash;
  if (!ok) {
    s.sign_in_limiter.failed(req.client_address, email, s.limiter_now());
    throw HttpError(401, "Invalid email or password");
  }
  // Recorded before the organisation lookup, so a correct password for an account without an
  // active organisation gets 403 but does not count as a failed attempt.
  s.sign_in_limiter.succeeded(req.client_address, email, s.limiter_now());
  Json result = s.store.write([&](Db& db) {
    auto org_id = sign_in_org(db, found->id);
    if (!org_id) throw HttpError(403, "This account has no active organisation");
    std::string token = issue_token(db, found->id, *org_id, s.now());
    return auth_result(db, token, found->id, *org_id);
  });
  return Response::json(result);
}

// Opens a Google sign-in and returns a random state together with the consent URL that carries it.
// The client keeps the state and presents it to google_poll until the sign-in completes.
Response google_start(Service& s, const Request& req) {
  Json body = req.json_body();
  if (!s.test_mode) throw HttpError(503, "Google sign-in is not configured on this server");
  std::string segment = checked_segment(body);
  std::string org_name = clean_name(text_field(body, "orgName"), "");
  std::string state = random_token();
  const std::int64_t now = s.now();
  s.store.write([&](Db& db) {
    // Expired states are swept here, on each new start, so abandoned sign-ins do not pile up
    // without a separate clean-up job.
    db.prepare("DELETE FROM google_states WHERE expires_at <= ?1").bind(1, now).run();
    // An empty name leaves the optional unset; fake_consent later picks a default when it finds no
    // name.
    std::optional<std::string> name;
    if (!org_name.empty()) name = org_name;
    db.prepare("INSERT INTO google_states (state_hash, segment, org_name, expires_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(token_digest(state), segment, name, now + kGoogleStateSeconds)
        .run();
  });
  std::string url = fmt::format("{}/auth/google/fake-consent?state={}", s.base_url, state);
  return Response::json(Json{{"state", state}, {"url", url}});
}

// A row of google_states. The user and organisation are unset until consent is given, and
// fake_consent sets both in one update, which is how google_poll tells pending from finished.
struct PendingState {
  std::string segment;
  std::string org_name;
  std::optional<std::string> user_id;
  std::optional<std::string> org_id;
};

// Returns nothing for an unknown state and for an expired one alike, so callers need not treat an
// old row still awaiting the sweep as a special case.
std::optional<PendingState> find_state(Db& db, const std::string& state, std::int64_t now) {
  auto stmt = db.prepare(
      "SELECT segment, org_name, user_id, org_id FROM google_states "
      "WHERE state_hash = ?1 AND expires_at > ?2");
  stmt.bind_all(token_digest(state), now);
  if (!stmt.step()) return std::nullopt;
  return PendingState{stmt.text_or(0), stmt.text_or(1), stmt.get_text(2), stmt.get_text(3)};
}

// Answers one of three ways: 404 with status "missing" for an unknown or expired state, "pending"
// until consent is given, and "complete" with the sign-in result. The lookup, the deletion and the
// new token share one write, so if issuing the token fails the state is not used up; after
// success, a further poll gets the 404.
Response google_poll(Service& s, const Request& req) {
  std::string state = req.query_param("state").value_or("");
  Json missing = {{"status", "missing"}};
  Json result = s.store.write([&](Db& db) -> Json {
    auto pending = find_state(db, state, s.now());
    if (!pending) throw HttpError(404, "Google sign-in expired", missing);
    if (!pending->user_id || !pending->org_id) return Json{{"status", "pending"}};
    // A finished state hands out its token once.
    db.prepare("DELETE FROM google_states WHERE state_hash = ?1").bind(1, token_digest(state)).run();
    std::string token = issue_token(db, *pending->user_id, *pending->org_id, s.now());
    Json answer = {{"status", "complete"}};
    // Merges the token, user and organisation into the same object as the status, so the client
    // reads them at the top level, as it does after login.
    answer.update(auth_result(db, token, *pending->user_id, *pending->org_id));
    return answer;
  });
  return Response::json(result);
}

// Test mode's stand-in for Google's consent page: signs in the account of
// `email`, or makes one without a password in a new organisation of the
// start's account type.
Response fake_consent(Service& s, const Request& req) {
  std::string state = req.query_param("state").value_or("");
  std::string email = normalize_email(req.query_param("email").value_or(""));
  // Without an e-mail a random address is made up, so each such consent creates a separate
  // account.
  if (email.empty()) email = "google-" + random_token(6) + "@example.test";
  if (!is_valid_email(email)) throw HttpError(400, "Enter a valid email address");
  s.store.write([&](Db& db) {
    auto pending = find_state(db, state, s.now());
    // A state that already has a user is refused too, so a second consent cannot switch a finished
    // sign-in to another account before it is polled.
    if (!pending || pending->user_id) throw HttpError(404, "Google sign-in expired");
    std::string user_id, org_id;
    auto existing = db.prepare("SELECT id FROM users WHERE email = ?1");
    existing.bind(1, email);
    // For an existing account the segment and organisation name given at the start are ignored: it
    // enters its oldest active organisation, as login does.
    if (existing.step()) {
      user_id = existing.text_or(0);
      auto org = sign_in_org(db, user_id);
      if (!org) throw HttpError(403, "This account has no active organisation");
      org_id = *org;
    } else {
      NewAccount account;
      account.email = email;
      account.segment = pending->segment;
      account.display_name = clean_name(email.substr(0, email.find('@')), "User");
      account.org_name = clean_name(pending->org_name, pending->segment == "personal" ? "Personal" : account.display_name);
      AccountIds ids = create_account(db, account);
      user_id = ids.user_id;
      org_id = ids.org_id;
    }
    // This update is what makes the next google_poll answer "complete"; no token is issued here,
    // because the browser page is not the client that is waiting for it.
    db.prepare("UPDATE google_states SET user_id = ?1, org_id = ?2 WHERE state_hash = ?3")
        .bind_all(user_id, org_id, token_digest(state))
        .run();
  });
  return Response::html(
      "<!doctype html><meta charset=\"utf-8\"><title>Quenza</title>"
      "<p>Google sign-in complete. You can close this window and return to Quenza.</p>");
}

// Describes the current session from its Caller: the organisation is the one the token was issued
// for, and the role comes from the Caller rather than from a new query.
Response me(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json result = s.store.read([&](Db& db) {
    Json org = org_json(db, c.org_id);
    // Read before org is moved into the reply below; afterwards org no longer holds the value.
    bool kb = org["membersCanViewCompanyKb"].get<bool>();
    return Json{{"user", user_json(db, c.user_id)},
                {"org", std::move(org)},
                {"membersCanViewCompanyKb", kb},
                {"role", c.role}};
  });
  return Response::json(result);
}

// Gathers the user, memberships and sessions in one read, so the parts describe the same moment.
// Memberships of every status are listed, with the status shown, and sessions appear only by their
// start time, without token hashes.
Response data_export(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json result = s.store.read([&](Db& db) {
    // The hash is reduced to a yes or no inside the query, so it never enters this function; the
    // answer becomes signInMethod below.
    auto u = db.prepare(
        "SELECT id, email, display_name, segment, created_at, password_hash IS NOT NULL FROM users WHERE id = ?1");
    u.bind(1, c.user_id);
    if (!u.step()) throw HttpError(401, "Not signed in");
    Json user = {{"id", u.text_or(0)},
                 {"email", u.text_or(1)},
                 {"displayName", u.text_or(2)},
                 {"segment", u.text_or(3)},
                 {"createdAt", u.text_or(4)},
                 {"signInMethod", u.get_int(5).value_or(0) ? "password" : "google"}};
    Json memberships = Json::array();
    auto m = db.prepare(
        "SELECT o.id, o.name, o.segment, m.role, m.status, m.created_at FROM memberships m "
        "JOIN orgs o ON o.id = m.org_id WHERE m.user_id = ?1 ORDER BY m.created_at, m.rowid");
    m.bind(1, c.user_id);
    while (m.step())
      memberships.push_back(Json{{"orgId", m.text_or(0)},
                                 {"orgName", m.text_or(1)},
                                 {"segment", m.text_or(2)},
                                 {"role", m.text_or(3)},
                                 {"status", m.text_or(4)},
                                 {"joinedAt", m.text_or(5)}});
    Json sessions = Json::array();
    auto t = db.prepare("SELECT created_at FROM tokens WHERE user_id = ?1 ORDER BY created_at");
    t.bind(1, c.user_id);
    while (t.step()) sessions.push_back(Json{{"signedInAt", t.text_or(0)}});
    return Json{{"exportedAt", rfc3339_now()},
                {"user", std::move(user)},
                {"memberships", std::move(memberships)},
                {"sessions", std::move(sessions)}};
  });
  return Response::json(result);
}

// The signed-in caller's e-mail and password hash, for the routes that ask
// for the password again.
struct CallerAccount {
  std::string email;
  std::optional<std::string> hash;
};

// Answers 401 when the user row is gone, which can happen if the account is deleted while another
// of its requests is under way.
CallerAccount read_caller_account(Service& s, const Caller& c) {
  return s.store.read([&](Db& db) {
    auto stmt = db.prepare("SELECT email, password_hash FROM users WHERE id = ?1");
    stmt.bind(1, c.user_id);
    if (!stmt.step()) throw HttpError(401, "Not signed in");
    return CallerAccount{stmt.text_or(0), stmt.get_text(1)};
  });
}

// Asks for confirmation again, deletes the rows in one write, and touches the disk only once that
// write has succeeded. Files removed earlier would be lost if the transaction then failed, while
// the rows still pointed at them.
Response delete_account(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = req.json_body();
  // The match is exact and case-sensitive: "delete" is refused.
  if (text_field(body, "confirm") != "DELETE") throw HttpError(400, "Type DELETE to confirm");
  CallerAccount account = read_caller_account(s, c);
  // An account with a password must give it, under the same limiter as login. One without must
  // repeat its e-mail, normalised like the stored address, so different capitals or outer blanks
  // still match.
  if (account.hash) {
    if (s.sign_in_limiter.blocked(req.client_address, account.email, s.limiter_now())) throw HttpError(429, kTooManyAttempts);
    if (!verify_password(text_field(body, "password"), *account.hash)) {
      s.sign_in_limiter.failed(req.client_address, account.email, s.limiter_now());
      throw HttpError(403, "Password is incorrect");
    }
  } else if (normalize_email(text_field(body, "email")) != account.email) {
    throw HttpError(403, "Email does not match this account");
  }

  // Collected inside the write and used after it: organisations whose whole folder goes, and
  // attachment files from direct rooms in organisations that may live on.
  struct Removed {
    std::vector<std::string> orgs;
    std::vector<std::filesystem::path> files;
  };
  Removed gone = s.store.write([&](Db& db) {
    Removed removed;
    std::vector<std::string> orgs;
    // Memberships and attachments are listed before the user is deleted, since the rows that lead
    // to them may go with the user.
    auto m = db.prepare("SELECT org_id FROM memberships WHERE user_id = ?1");
    m.bind(1, c.user_id);
    while (m.step()) orgs.push_back(m.text_or(0));
    // The user's direct rooms go with the user, and so do their files.
    auto files = db.prepare(
        "SELECT r.org_id, a.id FROM attachments a JOIN rooms r ON r.id = a.room_id "
        "WHERE r.member_a = ?1 OR r.member_b = ?1");
    files.bind(1, c.user_id);
    while (files.step()) removed.files.push_back(s.store.org_dir(files.text_or(0)) / files.text_or(1));
    db.prepare("DELETE FROM users WHERE id = ?1").bind(1, c.user_id).run();
    for (const auto& org : orgs) {
      // Must follow the user's deletion and counts on the user's own memberships being gone by
      // then, as one left behind would keep the organisation. Any remaining membership does so,
      // whatever its status.
      auto left = db.prepare("SELECT 1 FROM memberships WHERE org_id = ?1 LIMIT 1");
      left.bind(1, org);
      if (left.step()) continue;
      db.prepare("DELETE FROM orgs WHERE id = ?1").bind(1, org).run();
      removed.orgs.push_back(org);
    }
    return removed;
  });
  for (const auto& file : gone.files) {
    // The account is already gone from the database, so a file that cannot be removed must not
    // turn the reply into an error; the error_code overload keeps it from throwing.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  for (const auto& org : gone.orgs) {
    std::error_code ec;
    std::filesystem::remove_all(s.store.org_dir(org), ec);
    // Logged because the folder now has no row pointing to it, and the log is the only trace that
    // it needs removing by hand.
    if (ec) log::get("quenza_controlplane")->error("cannot remove the folder of organisation {}: {}", org, ec.message());
  }
  return Response::json(Json{{"ok", true}});
}

// Ends the session of the calling token; the user's other sessions stay.
Response logout(Service& s, const Request& req) {
  const std::string& digest = req.who().token_digest;
  s.store.write([&](Db& db) { db.prepare("DELETE FROM tokens WHERE token_hash = ?1").bind(1, digest).run(); });
  return Response::json(Json{{"ok", true}});
}

// {currentPassword, newPassword}: the new password replaces the old one and
// every other session of the user ends; the calling one goes on.
Response change_password(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = req.json_body();
  CallerAccount account = read_caller_account(s, c);
  if (!account.hash) throw HttpError(400, "This account signs in with Google and has no password");
  const std::string next = text_field(body, "newPassword");
  // The rules for the new password come before the limiter and the slow check of the old one, so a
  // refused choice gives 400 without counting as a failed attempt.
  check_new_password(next, account.email);
  if (s.sign_in_limiter.blocked(req.client_address, account.email, s.limiter_now())) throw HttpError(429, kTooManyAttempts);
  if (!verify_password(text_field(body, "currentPassword"), *account.hash)) {
    s.sign_in_limiter.failed(req.client_address, account.email, s.limiter_now());
    throw HttpError(403, "Password is incorrect");
  }
  std::string hash = hash_password(next, s.kdf);
  // Both statements share one write, so there is no state in which the new password holds while
  // sessions opened under the old one go on.
  s.store.write([&](Db& db) {
    db.prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2").bind_all(hash, c.user_id).run();
    db.prepare("DELETE FROM tokens WHERE user_id = ?1 AND token_hash <> ?2").bind_all(c.user_id, c.token_digest).run();
  });
  return Response::json(Json{{"ok", true}});
}

// Test mode only: {"advanceSeconds": n} moves the service's clock forward,
// so tests see tokens expire without waiting for them.
Response test_clock(Service& s, const Request& req) {
  Json body = req.json_body();
  auto it = body.find("advanceSeconds");
  if (it == body.end() || !it->is_number_integer()) throw HttpError(400, "advanceSeconds must be an integer");
  // Offsets add up: calls with 60 and then 30 move the clock by 90 seconds in all. The reply gives
  // the resulting time.
  s.clock_offset += it->get<std::int64_t>();
  return Response::json(Json{{"now", s.now()}});
}

// The page makes statements about stored data, the export and account deletion, so a change to
// data_export, delete_account or the stored fields may need a change to this text. The html
// delimiter lets the text contain quotes and brackets freely.
const char kPrivacyPage[] = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quenza privacy</title>
<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;line-height:1.5}</style>
</head><body>
<h1>Privacy</h1>
<p>This control-plane service runs on your own computer and keeps its data in its own folder there. Nothing is sent to other servers.</p>
<h2>What is stored</h2>
<ul>
<li>Your account: e-mail address, display name, account type and, for e-mail sign-in, a salted slow hash of your password (never the password itself).</li>
<li>Your organisations and your role in each of them.</li>
<li>Sign-in sessions, kept only as hashes of their tokens.</li>
</ul>
<h2>Your rights</h2>
<p>In Quenza's settings, "Export my data" downloads everything stored about you as JSON, and "Delete account" erases your user record, your memberships and your sessions. An organisation left without members is removed together with its files.</p>
</body></html>
)html";

}  // namespace

// Builds the reply shared by signup, login and google_poll. It runs on the Db of the caller's
// write, so it sees an account created moments before in the same transaction. The organisation's
// flag is repeated at the top level, as in me, and is read before org is moved.
Json auth_result(Db& db, const std::string& token, const std::string& user_id,
                 const std::string& org_id) {
  Json org = org_json(db, org_id);
  bool kb = org["membersCanViewCompanyKb"].get<bool>();
  return Json{{"token", token},
              {"role", role_of(db, user_id, org_id)},
              {"user", user_json(db, user_id)},
              {"org", std::move(org)},
              {"membersCanViewCompanyKb", kb}};
}

// Returns the message for the first rule the password breaks, or nothing when it is acceptable;
// signup and change_password turn the message into a 400. The length rule must stay first, because
// the code after it takes the first character of the decoded text.
std::optional<std::string> password_problem(std::string_view password, std::string_view email) {
  if (text::char_count(password) < kMinPasswordChars) return "Password must be at least 8 characters";
  std::u32string chars;
  bool all_space = true;
  for (std::size_t pos = 0; pos < password.size();) {
    const char32_t c = text::next_char(password, pos);
    all_space = all_space && text::is_space(c);
    chars.push_back(c);
  }
  const bool one_character = chars.find_first_not_of(chars.front()) == std::u32string::npos;
  if (all_space || one_character) return "Password must not be only blanks or one repeated character";
  // The remaining rules compare in lower case, so "ABCabcabc" counts as a repeated pattern and
  // "PassWord1" matches the common list.
  const std::string lower = text::to_lower(text::to_valid_utf8(password));
  if (is_repeated_pattern(lower)) return kRepeatedPattern;
  const std::string_view local = email.substr(0, email.find('@'));
  if (text::char_count(local) >= kMinNameInPasswordChars && lower.find(text::to_lower(local)) != std::string::npos)
    return kContainsEmailName;
  for (const char* common : kCommonPasswords)
    if (lower == common) return "This password is too common — choose another";
  return std::nullopt;
}

// Gives the role the founder of an organisation gets for its account type. An unknown type yields
// nothing, which checked_segment turns into a 400.
std::optional<std::string> role_for_segment(std::string_view segment) {
  if (segment == "smb" || segment == "it") return "admin";
  if (segment == "school") return "teacher";
  if (segment == "personal") return "member";
  return std::nullopt;
}

std::string normalize_email(std::string_view email) {
  return text::to_lower(text::to_valid_utf8(text::trim(email)));
}

bool is_valid_email(std::string_view email) {
  if (email.size() > 254) return false;
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
    return false;
  std::string_view domain = email.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
      domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos)
    return false;
  for (std::size_t pos = 0; pos < email.size();) {
    char32_t c = text::next_char(email, pos);
    // Values below 0x21 cover the control characters and the plain space, and is_space adds the
    // other Unicode blanks. The punctuation refused here has a special meaning in mail headers and
    // address lists.
    if (c < 0x21 || c == 0x7f || text::is_space(c) || c == '<' || c == '>' || c == ',' || c == ';' ||
        c == '"' || c == '\\')
      return false;
  }
  return true;
}

// Registers every route with a flag for whether it needs a token; the handlers that call req.who()
// are exactly those registered with true.
void add_account_routes(Router& router, Service& s) {
  auto add = [&](const char* method, const char* path, bool needs_token, auto fn) {
    // The service is captured by reference, so it must outlive the router; the handler itself is
    // copied into the closure.
    router.add(Route{method, path, [&s, fn](Request& req) { return fn(s, req); }, needs_token});
  };
  add("GET", "/health", false, [](Service&, const Request&) { return Response::json(Json{{"ok", true}}); });
  add("GET", "/auth/google/status-config", false,
      [](Service& s, const Request&) { return Response::json(Json{{"enabled", s.test_mode}}); });
  add("POST", "/auth/signup", false, signup);
  add("POST", "/auth/login", false, login);
  add("POST", "/auth/google/start", false, google_start);
  add("GET", "/auth/google/poll", false, google_poll);
  // Decided once, at registration: outside test mode this path and the clock route do not exist at
  // all, while /auth/google/start stays and answers 503.
  if (s.test_mode) add("GET", "/auth/google/fake-consent", false, fake_consent);
  add("GET", "/me", true, me);
  add("GET", "/me/data-export", true, data_export);
  add("POST", "/me/delete-account", true, delete_account);
  add("POST", "/auth/logout", true, logout);
  add("POST", "/auth/password", true, change_password);
  if (s.test_mode) add("POST", "/__test/clock", false, test_clock);
  add("GET", "/privacy", false, [](Service&, const Request&) { return Response::html(kPrivacyPage); });
}

}  // namespace quenza::cp
