// The organisation vault of the control-plane service over loopback: the
// storage mode, sealed files on disk, the safety scan and who may do what.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "controlplane/vault.hpp"
#include "support/controlplane_process.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace quenza::testing {
namespace {

struct Member {
  std::string token, org_id;
};

void expect_error(const HttpReply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, Json({{"error", text}}).dump());
}

// Binary mode keeps sealed bytes and key bytes unchanged. A file that cannot be opened gives an
// empty string, not a failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Vault {
 public:
  explicit Vault(std::vector<std::string> args = {}) : cp({.test_mode = true, .args = std::move(args)}) {}

  // The email doubles as the organisation's name. The status is not checked here; a refused
  // sign-up shows when the missing token is converted to a string.
  Member sign_up(const std::string& email, const std::string& segment) {
    Json body = {{"email", email}, {"password", "correct horse"}, {"segment", segment}, {"orgName", email}};
    Json r = json_of(cp.request("POST", "/auth/signup", body));
    return Member{r["token"], r["org"]["id"]};
  }
  // The account is first created in the personal segment, and the token and id it gets there are
  // dropped. The Member returned comes from the join reply, so its token acts inside the admin's
  // organisation with the role member.
  Member join(const std::string& email, const Member& admin) {
    sign_up(email, "personal");
    Json body = {{"email", email}, {"orgId", admin.org_id}, {"role", "member"}};
    Json r = json_of(cp.request("POST", "/__test/join", body));
    return Member{r["token"], r["org"]["id"]};
  }
  // Sends the request as `who` and returns the parsed body. A status other than `want` is recorded
  // without ending the test, so the caller still gets the body and may fail again on a field it
  // lacks.
  Json call(const Member& who, const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt, int want = 200) {
    auto reply = cp.request(method, path, body, who.token);
    EXPECT_EQ(reply.status, want) << method << " " << path << ": " << reply.body;
    return json_of(reply);
  }
  Json secure(const Member& who) { return call(who, "PATCH", "/org/vault", Json{{"mode", "secured"}}); }

  ControlPlaneProcess cp;
};

// The project is fixed and the source label repeats the file name, so two uploads under one name
// describe the same source; the first test relies on that for its replacement.
Json text_upload(const std::string& filename, const std::string& content) {
  return Json{{"projectId", "p1"}, {"filename", filename}, {"content", content}, {"sourceLabel", filename},
              {"contentType", "text/markdown; charset=utf-8"}};
}

TEST(ControlPlaneVault, FilesAreSealedOnDiskAndOpenBack) {
  Vault v;
  Member a = v.sign_up("a@example.com", "smb");
  EXPECT_EQ(v.call(a, "GET", "/org/vault"), (Json{{"vault", {{"mode", "local"}}}}));
  expect_error(v.cp.request("POST", "/org/files", text_upload("plan.md", "x"), a.token), 409,
               "Cloud vault is off for this organisation");
  EXPECT_EQ(v.secure(a), (Json{{"vault", {{"mode", "secured"}}}}));
  EXPECT_EQ(v.call(a, "GET", "/org/files/status"), (Json{{"configured", true}}));

  const std::string secret = "# Plan\n\nThe launch code word is pelican.";
  std::string first = v.call(a, "POST", "/org/files", text_upload("plan.md", secret))["file"]["id"];
  // Same project, name and label as before: the upload replaces the first file but gets a new id,
  // which is why the list below has two entries after three uploads.
  std::string id = v.call(a, "POST", "/org/files", text_upload("plan.md", secret + " Updated."))["file"]["id"];
  Json image = {{"projectId", "p1"}, {"filename", "shot.png"}, {"contentBase64", base64::encode("\x89PNG raw")},
                {"sourceLabel", "journal-media:2026-01-02:e1"}};
  v.call(a, "POST", "/org/files/binary", image);

  Json files = v.call(a, "GET", "/org/files")["files"];
  ASSERT_EQ(files.size(), 2u);
  // The latest upload comes first.
  EXPECT_EQ(files[0]["filename"], "shot.png");
  EXPECT_EQ(files[0]["sourceLabel"], "journal-media:2026-01-02:e1");
  EXPECT_EQ(files[1]["id"], id);
  // The size is that of the plain text: " Updated." adds 9 bytes, the leading space included.
  EXPECT_EQ(files[1]["byteSize"], secret.size() + 9);

  const auto dir = v.cp.data_dir() / "orgs" / a.org_id / "vault";
  EXPECT_FALSE(std::filesystem::exists(dir / first));
  std::string blob = read_file(dir / id);
  EXPECT_EQ(blob.find("pelican"), std::string::npos);
  std::string key = read_file(v.cp.data_dir() / "master.key");
  ASSERT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((v.cp.data_dir() / "master.key").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cp::open_vault_file(key, a.org_id, id, blob), secret + " Updated.");
  // Another file's id, another organisation or a changed byte does not open it.
  EXPECT_EQ(cp::open_vault_file(key, a.org_id, first, blob), std::nullopt);
  EXPECT_EQ(cp::open_vault_file(key, "other-org", id, blob), std::nullopt);
  // Flips one bit in the middle of the sealed bytes. It changes `blob` in place, so it has to
  // follow the checks that need it intact.
  blob[blob.size() / 2] ^= 1;
  EXPECT_EQ(cp::open_vault_file(key, a.org_id, id, blob), std::nullopt);
}

TEST(ControlPlaneVault, TheSafetyScanRefusesProgramsAndPaths) {
  Vault v;
  Member a = v.sign_up("a@example.com", "smb");
  v.secure(a);
  struct Case {
    std::string name, filename, content, error;
  };
  // Bytes that are no UTF-8 go as a binary upload.
  auto upload = [&](const Case& c) {
    // The ELF and PE samples hold only bytes below 0x80 and pass as text. The Mach-O sample does
    // not: 0xcf must be followed by a continuation byte and 0xfa is none, so it takes the binary
    // route.
    if (text::is_valid_utf8(c.content)) return v.cp.request("POST", "/org/files", text_upload(c.filename, c.content), a.token);
    Json body = {{"projectId", "p1"}, {"filename", c.filename}, {"contentBase64", base64::encode(c.content)}};
    return v.cp.request("POST", "/org/files/binary", body, a.token);
  };
  // A minimal PE layout: "MZ" and 0x3a zeros fill 2 + 58 = 60 bytes, so the four-byte
  // little-endian offset sits at 0x3c. It holds 0x40 = 64, which is where the "PE" mark starts.
  // The explicit lengths keep the NUL bytes, at which a plain literal would end.
  const std::string pe = "MZ" + std::string(0x3a, '\0') + std::string("\x40\0\0\0", 4) + std::string("PE\0\0", 4);
  for (const Case& c : std::vector<Case>{
           {"shell script", "run.md", "#!/bin/sh\nrm -rf ~\n", "Blocked by vault safety scan: executable"},
           {"ELF", "tool.md", "\x7f" "ELF\x02\x01", "Blocked by vault safety scan: executable"},
           {"PE", "setup.md", pe, "Blocked by vault safety scan: executable"},
           {"Mach-O", "app.md", "\xcf\xfa\xed\xfe rest", "Blocked by vault safety scan: executable"},
           {"parent folder", "../notes.md", "hi", "Blocked by vault safety scan: path traversal"},
           {"slash", "a/notes.md", "hi", "Blocked by vault safety scan: path traversal"},
           {"backslash", "a\\notes.md", "hi", "Blocked by vault safety scan: path traversal"},
           {"NUL", std::string("a\0.md", 5), "hi", "Blocked by vault safety scan: path traversal"}}) {
    SCOPED_TRACE(c.name);
    expect_error(upload(c), 400, c.error);
  }
  // Text that merely begins with "MZ" is no program.
  v.call(a, "POST", "/org/files", text_upload("mz.md", "MZ is our team's short name for the Munich zone."));
  // One entry, the text above: none of the refused uploads was stored.
  EXPECT_EQ(v.call(a, "GET", "/org/files")["files"].size(), 1u);
}

TEST(ControlPlaneVault, ModeAndDeletionNeedTheRightCaller) {
  Vault v;
  Member a = v.sign_up("a@example.com", "smb");
  Member b = v.join("b@example.com", a);
  // `d` belongs to a separate organisation, so the calls below tell an outsider apart from a
  // member without the admin role.
  Member d = v.sign_up("d@example.com", "smb");
  Member solo = v.sign_up("solo@example.com", "personal");
  expect_error(v.cp.request("PATCH", "/org/vault", Json{{"mode", "secured"}}, b.token), 403, "Admin role required");
  EXPECT_EQ(v.secure(solo)["vault"]["mode"], "secured");
  expect_error(v.cp.request("PATCH", "/org/vault", Json{{"mode", "cloud"}}, a.token), 400, "Unknown storage mode");

  v.secure(a);
  // Any member may add files; only admins remove them.
  std::string id = v.call(b, "POST", "/org/files", text_upload("notes.md", "team notes"))["file"]["id"];
  EXPECT_EQ(v.call(d, "GET", "/org/files")["files"], Json::array());
  // From another organisation the id is answered as not found, not as forbidden. Both refusals
  // come before the real deletion, while the file still exists.
  expect_error(v.cp.request("DELETE", "/org/files/" + id, std::nullopt, d.token), 404, "File not found");
  expect_error(v.cp.request("DELETE", "/org/files/" + id, std::nullopt, b.token), 403, "Admin role required");
  v.call(a, "DELETE", "/org/files/" + id);
  EXPECT_EQ(v.call(a, "GET", "/org/files")["files"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(v.cp.data_dir() / "orgs" / a.org_id / "vault" / id));
}

TEST(ControlPlaneVault, WithoutStorageTheVaultIsNotConfigured) {
  Vault v({"--no-vault"});
  Member a = v.sign_up("a@example.com", "smb");
  // Setting the mode succeeds even without storage. It is done first so that the upload gets past
  // the refusal for a vault that is off and meets the missing storage.
  v.secure(a);
  EXPECT_EQ(v.call(a, "GET", "/org/files/status"), (Json{{"configured", false}}));
  expect_error(v.cp.request("POST", "/org/files", text_upload("plan.md", "x"), a.token), 503,
               "Cloud vault is not configured on this server");
}

}  // namespace
}  // namespace quenza::testing
