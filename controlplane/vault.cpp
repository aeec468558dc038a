/*
 * Serves an organisation's vault: its storage mode, and the files kept encrypted on disk with one
 * vault_files row each. Both upload handlers reduce their request to an Upload and pass it to
 * store_upload, which checks it, writes the sealed file and only then inserts the row. Deletion
 * runs the other way, row first and file second, so an error in between leaves a stray file rather
 * than a row without one. seal_vault_file and open_vault_file are inverses that must agree on byte
 * layout, key derivation and file id.
 */
#include "vault.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <memory>

#include "keys.hpp"
#include "org.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::cp {

namespace {

// 25 * 1024 * 1024, measured on the decoded content. In base64 that is 34,952,536 bytes, which
// fits the 37,748,736 of kVaultBodyLimit; raising this limit means raising that one too.
constexpr std::size_t kMaxVaultFileBytes = 26'214'400;
// Base64 of the largest file plus its JSON around it.
constexpr std::size_t kVaultBodyLimit = 36 * 1024 * 1024;
// Counts bytes, not characters, so a name in a non-Latin script reaches it with fewer letters.
constexpr std::size_t kMaxNameBytes = 255;
// This and kTagBytes are part of the stored format: open_vault_file finds the parts of a blob by
// these sizes, so changing them makes existing files unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// An array rather than a pointer, because open_vault_file takes its length with sizeof.
const char kMagic[] = "QZV1";
const char kDefaultTextType[] = "text/markdown; charset=utf-8";

// The key is derived again at each use and never stored. A different master key, organisation id
// or label gives another key, and files sealed before the change no longer open. The result must
// be 32 bytes, as AES-256 reads that many without being told a length.
std::string vault_key(std::string_view master_key, const std::string& org_id) {
  return hkdf_sha256(master_key, org_id, "quenza vault file key v1");
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A missing field and one that is not a string both come back empty, so callers test for one case:
// {"mode": 5} reaches patch_vault as "" and is refused with 400.
std::string json_text(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string mode_of(Db& db, const std::string& org_id) {
  auto stmt = db.prepare("SELECT vault_mode FROM orgs WHERE id = ?1");
  stmt.bind(1, org_id);
  if (!stmt.step()) throw HttpError(404, "Organisation not found");
  return stmt.text_or(0);
}

// Admins and teachers manage the vault; so does the one member of a
// personal organisation, which is theirs alone.
void require_vault_manager(Db& db, const Caller& c) {
  if (is_admin_role(c.role)) return;
  // Gives 1 only for a personal organisation with exactly one membership row; once a second member
  // joins, a caller without an admin role gets 403. A missing organisation gives no row and is
  // refused the same way.
  auto stmt = db.prepare(
      "SELECT o.segment = 'personal' AND (SELECT count(*) FROM memberships m WHERE m.org_id = o.id) = 1 "
      "FROM orgs o WHERE o.id = ?1");
  stmt.bind(1, c.org_id);
  if (!stmt.step() || stmt.get_int(0).value_or(0) == 0) throw HttpError(403, "Admin role required");
}

Response get_vault(Service& s, const Request& req) {
  const Caller& c = req.who();
  std::string mode = s.store.read([&](Db& db) { return mode_of(db, c.org_id); });
  return Response::json(Json{{"vault", Json{{"mode", mode}}}});
}

// Changes the mode only. Files already stored stay listed and can still be deleted after a switch
// to "local"; what stops is uploading.
Response patch_vault(Service& s, const Request& req) {
  const Caller& c = req.who();
  std::string mode = json_text(req.json_body(), "mode");
  std::string stored = s.store.write([&](Db& db) {
    // Checked before the mode is validated, so a caller without the right gets 403 whatever was
    // sent, and within the same transaction as the update.
    require_vault_manager(db, c);
    if (mode != "local" && mode != "secured") throw HttpError(400, "Unknown storage mode");
    db.prepare("UPDATE orgs SET vault_mode = ?1 WHERE id = ?2").bind_all(mode, c.org_id).run();
    return mode_of(db, c.org_id);
  });
  return Response::json(Json{{"vault", Json{{"mode", stored}}}});
}

// Reports how the service was started, not the organisation's mode; store_upload answers 503 on
// the same flag.
Response files_status(Service& s, const Request&) {
  return Response::json(Json{{"configured", s.vault_configured}});
}

// Reads columns by position, so the order of the SELECT in list_files must match: 0 is the id, 6
// the creation time.
Json file_json(const Query& st) {
  return Json{{"id", st.text_or(0)},          {"projectId", st.text_or(1)},  {"filename", st.text_or(2)},
              {"contentType", st.text_or(3)}, {"sourceLabel", st.text_or(4)}, {"byteSize", st.get_int(5).value_or(0)},
              {"createdAt", st.text_or(6)}};
}

Response list_files(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json files = s.store.read([&](Db& db) {
    Json list = Json::array();
    // Newest first; rowid settles the order of files that share a created_at.
    auto stmt = db.prepare(
        "SELECT id, project_id, filename, content_type, source_label, byte_size, created_at FROM vault_files "
        "WHERE org_id = ?1 ORDER BY created_at DESC, rowid DESC");
    stmt.bind(1, c.org_id);
    while (stmt.step()) list.push_back(file_json(stmt));
    return list;
  });
  return Response::json(Json{{"files", std::move(files)}});
}

std::filesystem::path vault_dir(const Service& s, const std::string& org_id) {
  return s.store.org_dir(org_id) / "vault";
}

// Writes the sealed file under a temporary name in the same folder and
// renames it into place, so a crash never leaves half a file behind.
void write_sealed(const std::filesystem::path& dir, const std::string& id, const std::string& sealed) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A folder that already exists is not an error here.
  if (ec) throw Error("Cannot create the vault folder: " + ec.message());
  const auto temp = dir / (id + ".tmp");
  // O_TRUNC clears whatever an interrupted write left under this name; 0600 keeps the file to the
  // service's own user.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot write a vault file");
  // A short write counts as failure and is not resumed. fsync comes before the rename, so the
  // final name is not given to contents that have yet to reach the disk.
  bool ok = ::write(fd, sealed.data(), sealed.size()) == static_cast<ssize_t>(sealed.size()) && ::fsync(fd) == 0;
  // close stands first so that it runs even when ok is already false; the other way round, a
  // failed write would leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), (dir / id).c_str()) != 0) {
    ::unlink(temp.c_str());
    throw Error("Cannot write a vault file");
  }
}

// Filled by position in both upload handlers. The fields are all strings, so a changed order would
// still compile and put values in the wrong columns.
struct Upload {
  std::string project_id, filename, content_type, source_label, content;
};

// The common end of both upload routes. Everything that can be refused without touching the disk
// is refused first; from write_sealed on, a failure has to clean up after itself.
Response store_upload(Service& s, const Caller& c, Upload up) {
  if (!s.vault_configured) throw HttpError(503, "Cloud vault is not configured on this server");
  // An overlong label is cut to 500 characters, not refused. Invalid UTF-8 is repaired first, so
  // the cut works on whole characters.
  up.source_label = std::string(text::take_chars(text::to_valid_utf8(up.source_label), 500));
  if (auto refusal = vault_scan(up.filename, up.content)) throw HttpError(400, *refusal);
  if (up.filename.empty() || up.filename.size() > kMaxNameBytes || !text::is_valid_utf8(up.filename))
    throw HttpError(400, "Invalid file name");
  refuse_nul(up.source_label);
  if (up.project_id.empty()) throw HttpError(400, "projectId is required");
  // A file of exactly 26,214,400 bytes still passes.
  if (up.content.size() > kMaxVaultFileBytes) throw HttpError(413, up.filename + " is larger than 25 MB");

  s.store.read([&](Db& db) {
    // Asked before sealing, so an organisation in "local" mode costs no encryption and no disk
    // write.
    if (mode_of(db, c.org_id) != "secured") throw HttpError(409, "Cloud vault is off for this organisation");
  });
  // A replacement gets a new id too, so its file lies beside the older copy, which stays usable
  // until the transaction commits.
  const std::string id = uuid_v4();
  const auto dir = vault_dir(s, c.org_id);
  write_sealed(dir, id, seal_vault_file(s.master_key, c.org_id, id, up.content));

  // Filled inside the transaction but acted on only after it, when the old row is certainly gone.
  std::optional<std::string> replaced;
  Json file;
  try {
    file = s.store.write([&](Db& db) {
      // The same name in the same project replaces the older copy.
      auto old = db.prepare("SELECT id FROM vault_files WHERE org_id = ?1 AND project_id = ?2 AND filename = ?3");
      old.bind_all(c.org_id, up.project_id, up.filename);
      if (old.step()) {
        replaced = old.text_or(0);
        // The old row must go before the insert, or UNIQUE (org_id, project_id, filename) would
        // reject the new one. Both share a transaction, so a failed insert keeps the older copy.
        db.prepare("DELETE FROM vault_files WHERE id = ?1").bind(1, *replaced).run();
      }
      const std::string now = rfc3339_now();
      db.prepare("INSERT INTO vault_files (id, org_id, project_id, filename, content_type, source_label, byte_size, "
                 "uploaded_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
          .bind_all(id, c.org_id, up.project_id, up.filename, up.content_type, up.source_label,
                    static_cast<std::int64_t>(up.content.size()), c.user_id, now)
          .run();
      // Has the same fields as file_json, so a client sees one shape from upload and list; change
      // the two together.
      return Json{{"id", id},
                  {"projectId", up.project_id},
                  {"filename", up.filename},
                  {"contentType", up.content_type},
                  {"sourceLabel", up.source_label},
                  {"byteSize", up.content.size()},
                  {"createdAt", now}};
    });
  } catch (...) {
    // No row names the new file, so it is removed. The error code is discarded so that the
    // original exception is the one the caller sees.
    std::error_code ignored;
    std::filesystem::remove(dir / id, ignored);
    throw;
  }
  // Deleting the old file any earlier would lose it if the transaction failed. If removal fails
  // now, the file is left with no row pointing to it.
  if (replaced) {
    std::error_code ignored;
    std::filesystem::remove(dir / *replaced, ignored);
  }
  return Response::json(Json{{"file", std::move(file)}});
}

Response upload_text(Service& s, const Request& req) {
  // A text file may hold NUL bytes; its name and label are checked with the upload.
  Json body = req.json_body({"content", "filename", "sourceLabel"});
  // Not read through json_text, which cannot tell a missing field from an empty one: "" is a valid
  // empty file, while no content at all gets 400.
  auto content = body.find("content");
  if (content == body.end() || !content->is_string()) throw HttpError(400, "content is required");
  std::string type = json_text(body, "contentType");
  return store_upload(s, req.who(),
                      Upload{json_text(body, "projectId"), json_text(body, "filename"),
                             type.empty() ? kDefaultTextType : type, json_text(body, "sourceLabel"),
                             content->get<std::string>()});
}

Response upload_binary(Service& s, const Request& req) {
  Json body = req.json_body({"filename", "sourceLabel"});
  auto data = base64::decode_strict(json_text(body, "contentBase64"));
  if (!data) throw HttpError(400, "Invalid file data");
  std::string type = json_text(body, "contentType");
  return store_upload(s, req.who(),
                      Upload{json_text(body, "projectId"), json_text(body, "filename"),
                             type.empty() ? "application/octet-stream" : type, json_text(body, "sourceLabel"),
                             std::move(*data)});
}

Response delete_file(Service& s, const Request& req) {
  const Caller& c = req.who();
  const std::string& id = req.params[0];
  s.store.write([&](Db& db) {
    // The organisation is part of the lookup, so another organisation's file id gets the same 404
    // as an unknown one.
    auto stmt = db.prepare("SELECT 1 FROM vault_files WHERE id = ?1 AND org_id = ?2");
    stmt.bind_all(id, c.org_id);
    if (!stmt.step()) throw HttpError(404, "File not found");
    require_vault_manager(db, c);
    db.prepare("DELETE FROM vault_files WHERE id = ?1").bind(1, id).run();
  });
  std::error_code ec;
  // The id has matched a row by now, so it is one that store_upload generated and not free text
  // from the URL. With the row gone the file counts as deleted, so a failed removal is only
  // logged.
  std::filesystem::remove(vault_dir(s, c.org_id) / id, ec);
  if (ec) log::get("quenza_controlplane")->warn("cannot remove vault file {}: {}", id, ec.message());
  return Response::json(Json{{"ok", true}});
}

}  // namespace

// Builds the blob in one buffer. For the 5 bytes "hello" it is 4 + 12 + 5 + 16 = 37 bytes, with
// the cipher text from offset 16 and the tag from 21.
std::string seal_vault_file(std::string_view master_key, const std::string& org_id, const std::string& file_id,
                            std::string_view plain) {
  const std::string key = vault_key(master_key, org_id);
  std::string nonce(kNonceBytes, '\0');
  // Needs to be fresh for each call: an organisation's files share one key, and GCM loses its
  // protection when a nonce repeats under the same key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    throw Error("The random number generator failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = std::string(kMagic) + nonce;
  const std::size_t head = out.size();
  out.resize(head + plain.size() + kTagBytes);
  // Taken after the resize, which may move the buffer.
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + head);
  int len = 0, tail = 0;
  // The order is fixed: cipher, nonce length, key and nonce, then the file id with a null output,
  // which makes it associated data, then the plain text. The tag exists only after EncryptFinal.
  // Lengths pass as int, which the upload limit keeps well within range.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(file_id), static_cast<int>(file_id.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), cipher + plain.size()) != 1)
    throw Error("Encryption failed");
  return out;
}

std::optional<std::string> open_vault_file(std::string_view master_key, const std::string& org_id,
                                           const std::string& file_id, std::string_view blob) {
  const std::size_t magic = sizeof kMagic - 1;
  // The shortest valid blob is 32 bytes, an empty file. The check also keeps the size subtraction
  // below from wrapping around.
  if (blob.size() < magic + kNonceBytes + kTagBytes || blob.substr(0, magic) != kMagic) return std::nullopt;
  const std::string key = vault_key(master_key, org_id);
  std::string_view nonce = blob.substr(magic, kNonceBytes);
  std::string_view cipher = blob.substr(magic + kNonceBytes, blob.size() - magic - kNonceBytes - kTagBytes);
  std::string tag(blob.substr(blob.size() - kTagBytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int len = 0, tail = 0;
  // DecryptUpdate fills plain before anything has been verified; only DecryptFinal compares the
  // tag, so plain may be returned only after it succeeds. One altered byte, another organisation's
  // key or another file id all end in nullopt.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(file_id), static_cast<int>(file_id.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1)
    return std::nullopt;
  return plain;
}

// Looks at the name first, then at the first bytes of the content. The name test is broad: ".." is
// refused anywhere, so "notes..txt" is blocked as well.
std::optional<std::string> vault_scan(std::string_view filename, std::string_view content) {
  if (filename.find("..") != std::string_view::npos || filename.find('/') != std::string_view::npos ||
      filename.find('\\') != std::string_view::npos || filename.find('\0') != std::string_view::npos)
    return "Blocked by vault safety scan: path traversal";
  // substr stops at the end of the content, so a file shorter than the magic simply does not
  // match.
  auto starts = [&](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
  // "\x7f" and "ELF" are separate literals because E is a hex digit and would be read as part of
  // the escape.
  static const std::string_view kExecutables[] = {
      "\x7f" "ELF", "#!",
      std::string_view("\xfe\xed\xfa\xce", 4), std::string_view("\xfe\xed\xfa\xcf", 4),
      std::string_view("\xce\xfa\xed\xfe", 4), std::string_view("\xcf\xfa\xed\xfe", 4),
      std::string_view("\xca\xfe\xba\xbe", 4)};
  for (std::string_view magic : kExecutables)
    if (starts(magic)) return "Blocked by vault safety scan: executable";
  // PE: "MZ", and at the offset in its DOS header the "PE\0\0" signature, so
  // a text that merely begins with "MZ" passes.
  if (starts("MZ") && content.size() >= 0x40) {
    // Goes through unsigned char first, since a signed char of 0x80 or above would fill the upper
    // bits with ones.
    auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(content[i])); };
    // Little-endian: the bytes 80 00 00 00 give offset 128.
    std::uint32_t pe = at(0x3c) | at(0x3d) << 8 | at(0x3e) << 16 | at(0x3f) << 24;
    // The content has at least 64 bytes here, so size - 4 cannot wrap; in a file of 200 bytes the
    // last offset accepted is 196. The explicit length 4 keeps the two NUL bytes in the
    // comparison.
    if (pe <= content.size() - 4 && content.substr(pe, 4) == std::string_view("PE\0\0", 4))
      return "Blocked by vault safety scan: executable";
  }
  return std::nullopt;
}

void add_vault_routes(Router& router, Service& s) {
  auto add = [&](const char* method, const char* path, auto fn, std::size_t limit = kDefaultBodyLimit) {
    // Adapts a handler to the router's one-argument form. fn is copied because it is a parameter
    // of add, while s is held by reference, so the Service must outlive the router.
    router.add(Route{method, path, [&s, fn](Request& req) { return fn(s, req); }, true, limit});
  };
  add("GET", "/org/vault", get_vault);
  add("PATCH", "/org/vault", patch_vault);
  add("GET", "/org/files/status", files_status);
  add("GET", "/org/files", list_files);
  // The two upload routes need the larger body limit; the others keep the default.
  add("POST", "/org/files", upload_text, kVaultBodyLimit);
  add("POST", "/org/files/binary", upload_binary, kVaultBodyLimit);
  add("DELETE", "/org/files/{id}", delete_file);
}

}  // namespace quenza::cp
