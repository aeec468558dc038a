/*
 * Serves an organisation's team chat over HTTP: channels and direct rooms, messages with
 * attachments, presence and unread counts. add_collab_routes ties each path to a handler, which
 * reads the request, does its database work inside a store.read or store.write callback and
 * refuses by throwing HttpError. Access to a single room goes through room_for, while lists of
 * rooms come from rooms_of, whose SQL applies the same rule. A message's seq gives the order in a
 * room; read marks store a seq too, and unread counts are worked out from the two. A file is sent
 * in two steps: the upload stores it without a message, then send_message claims it by id.
 */
#include "collab.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "accounts.hpp"
#include "extract.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::cp {

namespace {

// list_messages answers with at most this many of a room's newest messages.
constexpr std::size_t kMessageWindow = 500;
// 25 MiB, counted after decoding. Base64 turns that into 34,952,536 characters, which leaves room
// for the JSON around it under the body limit of 37,748,736 bytes below.
constexpr std::size_t kMaxAttachmentBytes = 26'214'400;
// Base64 of the largest file plus its JSON around it.
constexpr std::size_t kAttachmentBodyLimit = 36 * 1024 * 1024;
// Longer room names are cut to this many characters, while a file name over its byte limit is
// refused.
constexpr std::size_t kMaxRoomNameChars = 200;
constexpr std::size_t kMaxFileNameBytes = 255;

// Wall-clock time since the Unix epoch. Presence rows store it and later requests compare against
// it, which a steady clock with its arbitrary start would not allow.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lets a POST without a body count as {}, so that mark_read can be called with nothing to say;
// other bodies still go through json_body.
Json body_or_empty(const Request& req) {
  if (text::is_blank(req.body)) return Json::object();
  return req.json_body();
}

struct Room {
  std::string id;
  std::string name;
  std::string kind;
  bool confidential = false;
  // Set for direct rooms, with the smaller user id in member_a. create_room keeps that order and
  // find_dm depends on it.
  std::optional<std::string> member_a, member_b;

  bool is_dm() const { return kind == "dm"; }
  // Expects `user` to be one of the two members: whoever is not member_a gets member_a back. The
  // callers hold to this by passing rooms that came through room_for, rooms_of or the caller's own
  // pair.
  std::optional<std::string> peer_of(const std::string& user) const {
    if (!is_dm()) return std::nullopt;
    return member_a == user ? member_b : member_a;
  }
};

// read_room takes these columns by position, so a change of order here needs the same change
// there.
const char kRoomColumns[] = "id, name, kind, confidential, member_a, member_b";

Room read_room(const Query& s) {
  return Room{s.text_or(0), s.text_or(1), s.text_or(2), s.get_int(3).value_or(0) != 0, s.get_text(4),
              s.get_text(5)};
}

// The room as the caller may see it: another organisation's room answers
// like an unknown one, a direct room of two others is refused.
Room room_for(Db& db, const Caller& c, const std::string& room_id) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM rooms WHERE id = ?1 AND org_id = ?2", kRoomColumns));
  stmt.bind_all(room_id, c.org_id);
  if (!stmt.step()) throw HttpError(404, "Room not found");
  Room room = read_room(stmt);
  // An unset member compares unequal to any user id, so a direct room without members is refused
  // too.
  if (room.is_dm() && room.member_a != c.user_id && room.member_b != c.user_id)
    throw HttpError(403, "Not a member of this room");
  return room;
}

// Counts messages past the user's read mark, with a missing mark taken as 0, and leaves out the
// user's own. The IS NULL test is needed because NULL <> ?2 is not true in SQL and would drop
// messages without an author. With the mark at 4, an own message at 5, an authorless one at 6 and
// a peer's at 7, the result is 2.
std::int64_t unread_count(Db& db, const std::string& room_id, const std::string& user_id) {
  auto stmt = db.prepare(
      "SELECT count(*) FROM messages WHERE room_id = ?1 "
      "AND seq > COALESCE((SELECT seq FROM read_marks WHERE room_id = ?1 AND user_id = ?2), 0) "
      "AND (author_user_id IS NULL OR author_user_id <> ?2)");
  stmt.bind_all(room_id, user_id);
  stmt.step();
  return stmt.get_int(0).value_or(0);
}

// Runs a count query for the room, so it must be called inside a store callback; peerUserId
// appears for direct rooms only.
Json room_json(Db& db, const Room& room, const Caller& c) {
  Json j = {{"id", room.id}, {"name", room.name}, {"kind", room.kind}};
  if (auto peer = room.peer_of(c.user_id)) j["peerUserId"] = *peer;
  j["confidential"] = room.confidential;
  j["unreadCount"] = unread_count(db, room.id, c.user_id);
  return j;
}

// The caller's rooms: the organisation's channels and the caller's direct
// rooms, oldest first.
std::vector<Room> rooms_of(Db& db, const Caller& c) {
  // This WHERE clause states the access rule of room_for for a whole list, so the two must change
  // together. rowid settles the order of rooms with the same creation time.
  auto stmt = db.prepare(fmt::format(
      "SELECT {} FROM rooms WHERE org_id = ?1 AND (kind = 'channel' OR member_a = ?2 OR member_b = ?2) "
      "ORDER BY created_at, rowid",
      kRoomColumns));
  stmt.bind_all(c.org_id, c.user_id);
  std::vector<Room> rooms;
  while (stmt.step()) rooms.push_back(read_room(stmt));
  return rooms;
}

Response list_rooms(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json rooms = s.store.read([&](Db& db) {
    Json list = Json::array();
    for (const Room& room : rooms_of(db, c)) list.push_back(room_json(db, room, c));
    return list;
  });
  return Response::json(Json{{"rooms", std::move(rooms)}});
}

bool active_member(Db& db, const std::string& org_id, const std::string& user_id) {
  auto stmt = db.prepare("SELECT 1 FROM memberships WHERE org_id = ?1 AND user_id = ?2 AND status = 'active'");
  stmt.bind_all(org_id, user_id);
  return stmt.step();
}

// Expects the ids already sorted, a before b; the swapped order is not tried and would find
// nothing.
std::optional<Room> find_dm(Db& db, const std::string& org_id, const std::string& a,
                            const std::string& b) {
  auto stmt = db.prepare(fmt::format(
      "SELECT {} FROM rooms WHERE org_id = ?1 AND kind = 'dm' AND member_a = ?2 AND member_b = ?3", kRoomColumns));
  stmt.bind_all(org_id, a, b);
  if (!stmt.step()) return std::nullopt;
  return read_room(stmt);
}

Response create_room(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = req.json_body();
  Room room;
  room.id = uuid_v4();
  room.kind = text_field(body, "kind");
  // The cut comes after the UTF-8 repair, so it counts characters of valid text. A name of blanks
  // ends up empty and is refused below.
  room.name = std::string(text::take_chars(text::to_valid_utf8(text::trim(text_field(body, "name"))), kMaxRoomNameChars));
  auto conf = body.find("confidential");
  // A value that is not a boolean counts as false here, whereas set_confidential refuses it.
  room.confidential = conf != body.end() && conf->is_boolean() && conf->get<bool>();
  if (room.kind != "dm" && room.kind != "channel") throw HttpError(400, "Unknown room kind");
  if (room.name.empty()) throw HttpError(400, "Enter a room name");
  if (room.confidential && !room.is_dm()) throw HttpError(400, "Only direct rooms can be confidential");
  // Used for direct rooms only; a channel ignores it and keeps both members unset.
  std::string peer = text_field(body, "peerUserId");

  Json answer = s.store.write([&](Db& db) {
    if (room.is_dm()) {
      if (peer.empty() || peer == c.user_id || !active_member(db, c.org_id, peer))
        throw HttpError(400, "Choose a teammate of your organisation");
      // Sorting the pair gives both sides the same row: caller "b2" with peer "a7" and caller "a7"
      // with peer "b2" both yield member_a "a7" and member_b "b2". If that room exists it is
      // returned as stored, and the name and confidential flag of this request are dropped.
      room.member_a = std::min(peer, c.user_id);
      room.member_b = std::max(peer, c.user_id);
      // One direct room per pair: asking again, from either side, finds it.
      if (auto existing = find_dm(db, c.org_id, *room.member_a, *room.member_b))
        return room_json(db, *existing, c);
    }
    db.prepare("INSERT INTO rooms (id, org_id, name, kind, confidential, member_a, member_b, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all(room.id, c.org_id, room.name, room.kind, room.confidential ? 1 : 0, room.member_a,
                  room.member_b, rfc3339_now())
        .run();
    return room_json(db, room, c);
  });
  return Response::json(Json{{"room", std::move(answer)}});
}

// Either member of a direct room may switch the flag. Messages already posted keep the value
// send_message copied into them.
Response set_confidential(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = req.json_body();
  auto value = body.find("confidential");
  if (value == body.end() || !value->is_boolean()) throw HttpError(400, "confidential must be true or false");
  Json answer = s.store.write([&](Db& db) {
    Room room = room_for(db, c, req.params[0]);
    if (!room.is_dm()) throw HttpError(400, "Only direct rooms can be confidential");
    room.confidential = value->get<bool>();
    // The statement names the room by id alone, so the organisation and member checks of room_for
    // have to come first.
    db.prepare("UPDATE rooms SET confidential = ?1 WHERE id = ?2").bind_all(room.confidential ? 1 : 0, room.id).run();
    return room_json(db, room, c);
  });
  return Response::json(Json{{"room", std::move(answer)}});
}

Response list_peers(Service& s, const Request& req) {
  const Caller& c = req.who();
  // Taken once, so that all peers in the answer are judged against the same moment.
  const std::int64_t now = now_ms();
  Json peers = s.store.read([&](Db& db) {
    // The LEFT JOIN keeps members who have no presence row; they appear as offline and without
    // lastSeenAt. The caller is in the list as well.
    auto stmt = db.prepare(
        "SELECT u.id, u.email, u.display_name, m.role, p.last_seen_ms FROM memberships m "
        "JOIN users u ON u.id = m.user_id "
        "LEFT JOIN presence p ON p.org_id = m.org_id AND p.user_id = m.user_id "
        "WHERE m.org_id = ?1 AND m.status = 'active' ORDER BY m.created_at, m.rowid");
    stmt.bind(1, c.org_id);
    Json list = Json::array();
    while (stmt.step()) {
      auto seen = stmt.get_int(4);
      Json peer = {{"userId", stmt.text_or(0)},
                   {"email", stmt.text_or(1)},
                   {"displayName", stmt.text_or(2)},
                   {"role", stmt.text_or(3)},
                   {"online", is_online(seen, now)}};
      // rfc3339 gets whole seconds and the rest as nanoseconds: 1,700,000,000,123 ms becomes
      // 1,700,000,000 s and 123,000,000 ns.
      if (seen)
        peer["lastSeenAt"] = rfc3339(*seen / 1000, static_cast<std::uint32_t>(*seen % 1000) * 1'000'000u);
      list.push_back(std::move(peer));
    }
    return list;
  });
  return Response::json(Json{{"peers", std::move(peers)}});
}

// Keeps one row per organisation and user, overwritten by each ping. To stay online a client has
// to ping again before kOnlineWindowMs has passed, see is_online.
Response ping_presence(Service& s, const Request& req) {
  const Caller& c = req.who();
  const std::int64_t now = now_ms();
  s.store.write([&](Db& db) {
    db.prepare("INSERT INTO presence (org_id, user_id, last_seen_ms) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (org_id, user_id) DO UPDATE SET last_seen_ms = excluded.last_seen_ms")
        .bind_all(c.org_id, c.user_id, now)
        .run();
  });
  return Response::json(Json{{"ok", true}});
}

// message_json reads the first seven by position. It does not use seq, but the outer ORDER BY in
// list_messages needs it among the selected columns.
const char kMessageColumns[] =
    "m.id, m.client_id, m.author_user_id, u.display_name, u.email, m.body, m.created_at, m.seq";
// The LEFT JOIN keeps messages whose author has no user row. The spaces at both ends matter,
// because the queries put WHERE directly after this text.
const char kMessageFrom[] = " FROM messages m LEFT JOIN users u ON u.id = m.author_user_id ";

// `first` is the index of the first of five consecutive columns, in the order of
// kAttachmentColumns.
Json attachment_json(const Query& s, int first) {
  return Json{{"id", s.text_or(first)},
              {"filename", s.text_or(first + 1)},
              {"contentType", s.text_or(first + 2)},
              {"byteSize", s.get_int(first + 3).value_or(0)},
              {"learned", s.get_int(first + 4).value_or(0) != 0}};
}

const char kAttachmentColumns[] = "id, filename, content_type, byte_size, learned";

// Expects `s` to stand on a row of kMessageColumns and runs a second query for that message's
// attachments. It checks no access itself; its callers have passed room_for before.
Json message_json(Db& db, const Query& s) {
  Json attachments = Json::array();
  auto a = db.prepare(fmt::format("SELECT {} FROM attachments WHERE message_id = ?1 ORDER BY created_at, rowid",
                                  kAttachmentColumns));
  a.bind(1, s.text_or(0));
  while (a.step()) attachments.push_back(attachment_json(a, 0));
  // Messages of an erased account keep no name or address of it.
  return Json{{"id", s.text_or(0)},
              {"clientId", s.text_or(1)},
              {"authorUserId", s.text_or(2)},
              {"authorName", s.text_or(3)},
              {"authorEmail", s.text_or(4)},
              {"body", s.text_or(5)},
              {"createdAt", s.text_or(6)},
              {"attachments", std::move(attachments)}};
}

// `where` becomes part of the SQL text, so it must be fixed text from the code, with values passed
// as a, b and c for ?1 to ?3. An empty b or c is not bound, so a condition that uses ?2 or ?3
// needs non-empty values.
std::optional<Json> message_where(Db& db, const std::string& where, const std::string& a,
                                  const std::string& b = {}, const std::string& c = {}) {
  auto stmt = db.prepare(fmt::format("SELECT {}{}WHERE {}", kMessageColumns, kMessageFrom, where));
  stmt.bind(1, a);
  if (!b.empty()) stmt.bind(2, b);
  if (!c.empty()) stmt.bind(3, c);
  if (!stmt.step()) return std::nullopt;
  return message_json(db, stmt);
}

Response list_messages(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json messages = s.store.read([&](Db& db) {
    Room room = room_for(db, c, req.params[0]);
    // The inner query picks the newest messages by descending seq and the outer one turns them
    // back to ascending. With 620 messages in the room, the oldest 120 are left out and the other
    // 500 come oldest first.
    auto stmt = db.prepare(fmt::format(
        "SELECT * FROM (SELECT {}{}WHERE m.room_id = ?1 ORDER BY m.seq DESC LIMIT ?2) AS newest ORDER BY seq",
        kMessageColumns, kMessageFrom));
    stmt.bind(1, room.id).bind(2, static_cast<std::int64_t>(kMessageWindow));
    Json list = Json::array();
    while (stmt.step()) list.push_back(message_json(db, stmt));
    return list;
  });
  return Response::json(Json{{"messages", std::move(messages)}});
}

Response send_message(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = req.json_body();
  std::string text_body = text::to_valid_utf8(text_field(body, "body"));
  std::string client_id = text_field(body, "clientId");
  std::vector<std::string> attachment_ids;
  // A member that is not an array is ignored, but one malformed item in an array refuses the whole
  // message.
  if (auto list = body.find("attachments"); list != body.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string())
        throw HttpError(400, "Unknown attachment");
      attachment_ids.push_back(item["id"].get<std::string>());
    }
  }

  // Filled inside the callback below. A resend returns before that point, so its answer carries an
  // empty list.
  Json duplicates = Json::array();
  Json message = s.store.write([&](Db& db) -> Json {
    Room room = room_for(db, c, req.params[0]);
    // A resend of the same message (same author, room and client id) gets
    // the stored one back.
    if (!client_id.empty()) {
      // Comes before the check for an empty message, so a resend is answered with the stored
      // message whatever its body and attachments now say.
      if (auto stored = message_where(db, "m.room_id = ?1 AND m.author_user_id = ?2 AND m.client_id = ?3",
                                      room.id, c.user_id, client_id))
        return *stored;
    }
    // Attachments alone are enough for a message.
    if (text::is_blank(text_body) && attachment_ids.empty()) throw HttpError(400, "Message is empty");
    std::string id = uuid_v4();
    // Without a client id the value stays unset instead of becoming an empty text, so such
    // messages are not tied together by a shared id.
    std::optional<std::string> client;
    if (!client_id.empty()) client = client_id;
    // The room's state when the message was posted decides whether it may
    // teach the company, whatever the room becomes later.
    db.prepare("INSERT INTO messages (id, room_id, author_user_id, client_id, body, created_at, confidential) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind_all(id, room.id, c.user_id, client, text_body, rfc3339_now(), room.confidential ? 1 : 0)
        .run();
    // An id listed twice is refused as well: the first round sets message_id, so the second finds
    // no row where it is still NULL.
    for (const auto& attachment : attachment_ids) {
      // Only the caller's own uploads to this room that no message holds.
      auto claimed = db.prepare(
                           "UPDATE attachments SET message_id = ?1 WHERE id = ?2 AND room_id = ?3 "
                           "AND uploader_user_id = ?4 AND message_id IS NULL")
                         .bind_all(id, attachment, room.id, c.user_id)
                         .run();
      if (claimed != 1) throw HttpError(400, "Unknown attachment");
    }
    // Text from a confidential room is not handed to the duplicate search.
    if (!room.confidential) duplicates = duplicate_notices(db, c.org_id, text_body);
    // The row was inserted just above in this same callback, so the lookup has a result to
    // dereference.
    return *message_where(db, "m.id = ?1", id);
  });
  return Response::json(Json{{"message", std::move(message)}, {"duplicates", std::move(duplicates)}});
}

// The two dots are looked for anywhere, so "notes..txt" is refused along with "../notes". The
// limit counts bytes: 255 pass, 256 do not.
bool valid_file_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFileNameBytes && text::is_valid_utf8(name) &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A MIME type as "type/subtype" of token characters (parameters allowed),
// so it is safe to send back as a header; anything else is octet-stream.
std::string clean_content_type(std::string_view type) {
  type = text::trim(type);
  // Both sides of the slash must have something: "/png" and "image/" fall back to octet-stream,
  // while "image/png; q=1" passes.
  auto slash = type.find('/');
  bool ok = !type.empty() && type.size() <= 127 && slash != std::string_view::npos && slash > 0 &&
            slash + 1 < type.size();
  // Refuses control characters, DEL and non-ASCII bytes. download_attachment sends the stored
  // value as the content type, where a line break would end the header early.
  for (char ch : type) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f) ok = false;
  }
  return ok ? std::string(type) : std::string("application/octet-stream");
}

// Writes a temporary file first and then renames it, so `path` does not show up half written. The
// temporary file sits in the same directory because a rename cannot cross file systems.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  auto temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out before the test below; an error that came up only when the
    // destructor closes the stream would go unnoticed.
    out.flush();
    // The stream keeps its failed state, so this one test covers the open, the write and the
    // flush.
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw Error("Cannot store the attachment");
    }
  }
  // The stream was closed at the end of the block above, so the rename acts on a finished file.
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw Error("Cannot store the attachment");
  }
}

// Validates the input, checks access, writes the file and only then inserts the row, so that a row
// is not created for bytes that could not be stored. The new row has no message until send_message
// claims it.
Response upload_attachment(Service& s, const Request& req) {
  const Caller& c = req.who();
  // The file name is checked here, NUL included, with its own text.
  Json body = req.json_body({"filename"});
  std::string filename = text_field(body, "filename");
  if (!valid_file_name(filename)) throw HttpError(400, "Invalid file name");
  auto data = body.find("contentBase64");
  if (data == body.end() || !data->is_string()) throw HttpError(400, "Invalid attachment data");
  // A reference, because the text can be some 35 million characters long and a copy would double
  // that.
  const std::string& encoded = data->get_ref<const std::string&>();
  // Too large is told from the length alone, before anything is decoded.
  if (text::trim(encoded).size() / 4 * 3 > kMaxAttachmentBytes + 2)
    throw HttpError(413, filename + " is larger than 25 MB");
  auto bytes = base64::decode_strict(encoded);
  if (!bytes) throw HttpError(400, "Invalid attachment data");
  // The length test above works in whole groups of four characters and cannot see padding: a file
  // of 26,214,401 bytes estimates to 26,214,402, which is still allowed there, and is caught here
  // by its real size.
  if (bytes->size() > kMaxAttachmentBytes) throw HttpError(413, filename + " is larger than 25 MB");
  std::string content_type = clean_content_type(text_field(body, "contentType"));

  // Checked before the bytes are written, so a refused upload leaves no file.
  s.store.read([&](Db& db) { room_for(db, c, req.params[0]); });
  const std::string id = uuid_v4();
  // The file is named by its id; the user's file name is data only.
  const auto path = s.store.org_dir(c.org_id) / id;
  write_file_atomically(path, *bytes);
  // The file already exists at this point, so a failure in the database step has to remove it. The
  // removal ignores its own error, and the caller gets the original exception.
  try {
    Json answer = s.store.write([&](Db& db) {
      // Access is checked again because the earlier check ran in a separate store call, and the
      // room may have changed while the file was written.
      Room room = room_for(db, c, req.params[0]);
      db.prepare("INSERT INTO attachments (id, room_id, uploader_user_id, filename, content_type, byte_size, "
                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
          .bind_all(id, room.id, c.user_id, filename, content_type, static_cast<std::int64_t>(bytes->size()),
                    rfc3339_now())
          .run();
      // Read back to get the same columns attachment_json expects, including `learned`, which the
      // INSERT leaves to the table's default.
      auto stmt = db.prepare(fmt::format("SELECT {} FROM attachments WHERE id = ?1", kAttachmentColumns));
      stmt.bind(1, id);
      stmt.step();
      return attachment_json(stmt, 0);
    });
    return Response::json(Json{{"attachment", std::move(answer)}});
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
}

// The id from the path must match a database row before it is used in a file path. message_id
// plays no part, so whoever may see the room can also fetch an upload that no message holds yet.
Response download_attachment(Service& s, const Request& req) {
  const Caller& c = req.who();
  struct Found {
    std::string room_id, content_type;
  };
  Found found = s.store.read([&](Db& db) {
    auto stmt = db.prepare(
        "SELECT a.room_id, a.content_type FROM attachments a JOIN rooms r ON r.id = a.room_id "
        "WHERE a.id = ?1 AND r.org_id = ?2");
    stmt.bind_all(req.params[0], c.org_id);
    if (!stmt.step()) throw HttpError(404, "Attachment not found");
    Found f{stmt.text_or(0), stmt.text_or(1)};
    // Called for its exceptions only: the join above settles the organisation, this settles who
    // may read a direct room.
    room_for(db, c, f.room_id);
    return f;
  });
  // A row whose file cannot be opened answers like an unknown attachment.
  std::ifstream in(s.store.org_dir(c.org_id) / req.params[0], std::ios::binary);
  if (!in) throw HttpError(404, "Attachment not found");
  Response r;
  r.content_type = found.content_type;
  r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Tells browsers to save the file instead of showing it, as its type was chosen by the uploader.
  // The file name is not sent here; clients have it from the attachment's JSON.
  r.headers.emplace_back("Content-Disposition", "attachment");
  return r;
}

Response unread(Service& s, const Request& req) {
  const Caller& c = req.who();
  std::vector<RoomUnread> counts = s.store.read([&](Db& db) {
    std::vector<RoomUnread> list;
    for (const Room& room : rooms_of(db, c))
      list.push_back(RoomUnread{room.id, unread_count(db, room.id, c.user_id), room.peer_of(c.user_id)});
    return list;
  });
  return Response::json(unread_summary(counts));
}

// Marks a room as read up to the given message, or up to its newest one when no messageId is sent.
// With the mark at 12, a request for a message at seq 9 changes nothing and still answers ok.
Response mark_read(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = body_or_empty(req);
  std::string message_id = text_field(body, "messageId");
  s.store.write([&](Db& db) {
    Room room = room_for(db, c, req.params[0]);
    std::optional<std::int64_t> seq;
    if (!message_id.empty()) {
      // Tied to the room as well, so a message of another room cannot set this room's mark.
      auto stmt = db.prepare("SELECT seq FROM messages WHERE id = ?1 AND room_id = ?2");
      stmt.bind_all(message_id, room.id);
      if (!stmt.step()) throw HttpError(400, "Unknown message");
      seq = stmt.get_int(0);
    } else {
      // max() gives one row even for a room without messages, with NULL in it; seq then stays
      // unset and no mark is written.
      auto stmt = db.prepare("SELECT max(seq) FROM messages WHERE room_id = ?1");
      stmt.bind(1, room.id);
      stmt.step();
      seq = stmt.get_int(0);
    }
    if (!seq) return;
    // A mark never moves backwards.
    db.prepare("INSERT INTO read_marks (room_id, user_id, seq) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (room_id, user_id) DO UPDATE SET seq = excluded.seq WHERE excluded.seq > read_marks.seq")
        .bind_all(room.id, c.user_id, *seq)
        .run();
  });
  return Response::json(Json{{"ok", true}});
}

// Test mode only: adds an existing account to an organisation, so tests can
// make teams before invitations exist; answers a sign-in to that
// organisation.
Response test_join(Service& s, const Request& req) {
  Json body = req.json_body();
  std::string email = text::to_lower(text::trim(text_field(body, "email")));
  std::string org_id = text_field(body, "orgId");
  std::string role = text_field(body, "role");
  if (role.empty()) role = "member";
  static const char* const kRoles[] = {"member", "admin", "teacher", "student", "support"};
  if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles))
    throw HttpError(400, "Unknown role");
  Json result = s.store.write([&](Db& db) {
    auto user = db.prepare("SELECT id FROM users WHERE email = ?1");
    user.bind(1, email);
    if (!user.step()) throw HttpError(404, "Account not found");
    auto org = db.prepare("SELECT 1 FROM orgs WHERE id = ?1");
    org.bind(1, org_id);
    if (!org.step()) throw HttpError(404, "Organisation not found");
    // An account that is already a member gets the new role, and its membership becomes active
    // again if it was not.
    db.prepare("INSERT INTO memberships (org_id, user_id, role, created_at) VALUES (?1, ?2, ?3, ?4) "
               "ON CONFLICT (org_id, user_id) DO UPDATE SET role = excluded.role, status = 'active'")
        .bind_all(org_id, user.text_or(0), role, rfc3339_now())
        .run();
    std::string token = issue_token(db, user.text_or(0), org_id, s.now());
    return auth_result(db, token, user.text_or(0), org_id);
  });
  return Response::json(result);
}

}  // namespace

// A user without a recorded ping is offline, and so is one whose last ping is exactly
// kOnlineWindowMs old.
bool is_online(std::optional<std::int64_t> last_seen_ms, std::int64_t now_ms) {
  return last_seen_ms && now_ms - *last_seen_ms < kOnlineWindowMs;
}

// Rooms with nothing unread are left out: counts of 3, 0 and 2 give a total of 5 and two entries.
Json unread_summary(const std::vector<RoomUnread>& rooms) {
  std::int64_t total = 0;
  Json list = Json::array();
  for (const RoomUnread& r : rooms) {
    if (r.unread_count <= 0) continue;
    total += r.unread_count;
    Json entry = {{"roomId", r.room_id}, {"unreadCount", r.unread_count}};
    if (r.peer_user_id) entry["peerUserId"] = *r.peer_user_id;
    list.push_back(std::move(entry));
  }
  return Json{{"total", total}, {"rooms", std::move(list)}};
}

void add_collab_routes(Router& router, Service& s) {
  auto add = [&](const char* method, const char* path, auto fn, std::size_t limit = kDefaultBodyLimit,
                 bool needs_token = true) {
    // The handler holds the service by reference, so the service must outlive the router; `fn` is
    // copied because it is a parameter of this call.
    router.add(Route{method, path, [&s, fn](Request& req) { return fn(s, req); }, needs_token, limit});
  };
  add("GET", "/collab/rooms", list_rooms);
  add("POST", "/collab/rooms", create_room);
  add("POST", "/collab/rooms/{id}/confidential", set_confidential);
  add("GET", "/collab/peers", list_peers);
  add("POST", "/collab/presence", ping_presence);
  add("GET", "/collab/rooms/{id}/messages", list_messages);
  add("POST", "/collab/rooms/{id}/messages", send_message);
  // Needs its own limit, since a file in Base64 can be far larger than the bodies of the other
  // routes.
  add("POST", "/collab/rooms/{id}/attachments", upload_attachment, kAttachmentBodyLimit);
  add("GET", "/collab/attachments/{id}", download_attachment);
  add("GET", "/collab/unread", unread);
  add("POST", "/collab/rooms/{id}/read", mark_read);
  // The last argument turns the token check off: test_join does not ask for a caller and hands out
  // a token itself.
  if (s.test_mode) add("POST", "/__test/join", test_join, kDefaultBodyLimit, false);
}

}  // namespace quenza::cp
