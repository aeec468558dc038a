/*
 * Exercises the two commands that store bytes sent as base64: one puts an upload into a per-upload
 * folder under the runtime directory, the other saves to a path the caller names. The fixture
 * redirects XDG_RUNTIME_DIR, and its upload() and save() helpers go through the command layer, so
 * the tests see the same outcome and error text as a caller of the commands. Beyond the returned
 * error, the tests look at the disk afterwards, since a refused or failed call must leave existing
 * files as they were.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "knowledge/knowledge.hpp"
#include "support/command_env.hpp"
#include "util/base64.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The explicit lengths are needed because both headers contain NUL bytes; built from the bare
// literal, the string would end at the first one. The filler only gives the files a body.
const std::string kUploadPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(40, 'p');
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10) + std::string(40, 'j');

// Points XDG_RUNTIME_DIR at a fresh folder for one test.
class UploadsTest : public ::testing::Test {
 protected:
  // The old value is copied into m_saved before setenv, since the pointer from getenv may not stay
  // valid once the variable changes. m_env is constructed before this runs, so the upload folder
  // has to be looked up at call time.
  void SetUp() override {
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old) m_saved = old;
    setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
  }
  // An unset variable and an empty one are restored differently, which is why m_saved is optional.
  // The write fault is cleared here as well, so a test that ends early does not leave later tests
  // with failing writes.
  void TearDown() override {
    if (m_saved)
      setenv("XDG_RUNTIME_DIR", m_saved->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    set_write_fault_after(std::nullopt);
  }
  fs::path uploads() const { return m_runtime.path() / "quenza-uploads"; }
  // On success the outcome's value is the path of the written file as a string.
  CallOutcome upload(const std::string& bytes, const std::string& name) {
    return m_env.call("save_temp_upload", {{"bytesBase64", base64::encode(bytes)}, {"filename", name}});
  }
  CallOutcome save(const std::string& path, const std::string& base64_text) {
    return m_env.call("save_file_bytes", {{"path", path}, {"bytesBase64", base64_text}});
  }

  KnowledgeEnv m_env;
  TempDir m_runtime;
  std::optional<std::string> m_saved;
};

TEST_F(UploadsTest, KeepsTheUserNameInAFolderOfItsOwn) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string pattern;
  };
  // Slashes and control characters become underscores, so ../../notes.md turns into the single
  // name .._.._notes.md and cannot climb out of its folder. An empty name becomes
  // paste-<digits>.png. The long name is cut in its stem, not its extension: 252 letters plus .md
  // make 255 bytes, the usual limit for a file name.
  for (const Case& c : {
           Case{"My photo (1).png", kUploadPng, R"(My photo \(1\)\.png)"},
           Case{"", kUploadPng, R"(paste-\d+\.png)"},
           Case{"../../notes.md", "# notes", R"(\.\._\.\._notes\.md)"},
           Case{"Grüße.txt", "hallo", "Grüße\\.txt"},
           Case{"tab\tand\nline.md", "# x", R"(tab_and_line\.md)"},
           Case{std::string(300, 'a') + ".md", "# long", "a{252}\\.md"},
       }) {
    SCOPED_TRACE(c.name);
    CallOutcome out = upload(c.bytes, c.name);
    ASSERT_TRUE(out.ok) << out.error;
    fs::path written = out.value.get<std::string>();
    // The layout is quenza-uploads/<digits>-<digits>/<name>, so two steps up from the file lead to
    // the shared folder.
    EXPECT_EQ(written.parent_path().parent_path(), uploads());
    EXPECT_TRUE(std::regex_match(written.parent_path().filename().string(), std::regex(R"(\d+-\d+)")))
        << written.parent_path();
    EXPECT_TRUE(std::regex_match(written.filename().string(), std::regex(c.pattern))) << written.filename();
    EXPECT_EQ(read_file(written), c.bytes);
    EXPECT_EQ(quenza::testing::file_mode(written.parent_path()), 0700);
  }
  EXPECT_EQ(quenza::testing::file_mode(uploads()), 0700);

  // The same name twice: two folders, one name.
  fs::path first = upload("# a", "Release Checklist.md").value.get<std::string>();
  fs::path second = upload("# b", "Release Checklist.md").value.get<std::string>();
  EXPECT_NE(first.parent_path(), second.parent_path());
  EXPECT_EQ(first.filename(), "Release Checklist.md");
  EXPECT_EQ(second.filename(), "Release Checklist.md");
  EXPECT_EQ(read_file(first), "# a");
  EXPECT_EQ(read_file(second), "# b");
}

TEST_F(UploadsTest, RemovesOnlyItsOwnUploads) {
  // Removing an upload takes its own folder along with the file. Empty and relative paths in the
  // list are passed over, and a path that is already gone is no error.
  fs::path gone = upload("# a", "a note.md").value.get<std::string>();
  fs::path kept = upload("# b", "b.md").value.get<std::string>();
  // A file of the user's that merely lies in a folder of the upload folder's
  // shape is never touched.
  fs::path foreign = uploads() / "1-1" / "mine.md";
  write_file(foreign, "# mine");
  remove_temp_uploads({gone.string(), foreign.string(), "", "relative.md"});
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(gone.parent_path()));
  EXPECT_EQ(read_file(kept), "# b");
  EXPECT_EQ(read_file(foreign), "# mine");
  remove_temp_uploads({gone.string()});  // a second time: nothing left to do
  remove_temp_uploads({kept.string()});
  EXPECT_FALSE(fs::exists(kept.parent_path()));
}

TEST_F(UploadsTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The unnamed JPEG is refused as a bad .png because an empty name is given that extension before
  // the content is checked. The empty x.png reports an empty upload, so that check comes before
  // the one for PNG content.
  for (const Case& c : {
           Case{"", kJpeg, "Blocked: .png extension but file is not a PNG."},
           Case{"notes", "text", "Blocked: file has no extension."},
           Case{"tool.exe", "text",
                "Blocked: unsupported file type .exe. Use Excel, CSV, Word, PDF, Markdown, or photos."},
           Case{"x.png", "", "Empty upload."},
       }) {
    SCOPED_TRACE(c.name);
    CallOutcome out = upload(c.bytes, c.name);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
  }
  // Even the shared folder is missing, so the checks have to run before a folder is created.
  EXPECT_FALSE(fs::exists(uploads()));
}

TEST_F(UploadsTest, OnlyCanonicalBase64) {
  std::string bytes(100, 'b');
  std::string text = base64::encode(bytes);
  // 100 bytes encode to 136 characters ending in two padding signs. The first bad text has a line
  // break after character 76, and the second has lost one of the two signs. Whitespace is accepted
  // only around the text, as the two successful calls below show.
  std::string wrapped = text.substr(0, 76) + "\n" + text.substr(76);
  std::string unpadded = text.substr(0, text.size() - 1);
  std::string leftover = base64::encode("f");  // "Zg=="
  // In "Zg==" the second character carries two data bits and four unused ones. Changing g (100000)
  // to h (100001) sets an unused bit, so a lenient decoder would still return "f" from a second
  // spelling.
  leftover[1] = 'h';                            // non-zero leftover bits
  EXPECT_TRUE(m_env.call("save_temp_upload", {{"bytesBase64", text + "\n"}, {"filename", "b.txt"}}).ok);
  fs::path out = m_runtime.path() / "saved.bin";
  EXPECT_TRUE(save(out.string(), " " + text + "\r\n").ok);
  EXPECT_EQ(read_file(out), bytes);
  for (const std::string& bad : {wrapped, unpadded, leftover}) {
    SCOPED_TRACE(bad);
    // The reason is taken from the decoder, so this test pins the prefix each command adds and not
    // the decoder's wording. The assertion makes sure the decoder really refuses the text.
    std::string reason = base64::decode_strict_with_reason(bad).error;
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(m_env.call("save_temp_upload", {{"bytesBase64", bad}, {"filename", "b.txt"}}).error,
              "Invalid upload data: " + reason);
    EXPECT_EQ(save(out.string(), bad).error, "Invalid file data: " + reason);
  }
}

TEST_F(UploadsTest, UsesAPrivateFolderWhenTheNameIsNotOurs) {
  // Checks that the upload went to a different folder directly under the runtime directory, owned
  // by the current user and closed to others. lstat does not follow links, so a symlink in that
  // place would fail the directory check.
  auto own_private_folder = [&](const fs::path& file) {
    fs::path dir = file.parent_path().parent_path();
    struct stat st {};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.parent_path(), m_runtime.path());
    EXPECT_NE(dir, uploads());
    EXPECT_EQ(read_file(file), kUploadPng);
  };
  TempDir elsewhere;
  // A link occupies the folder's name. The upload must still succeed, but nothing may be written
  // through the link, so its target has to stay empty.
  fs::create_directory_symlink(elsewhere.path(), uploads());
  CallOutcome out = upload(kUploadPng, "a.png");
  ASSERT_TRUE(out.ok) << out.error;
  own_private_folder(fs::path(out.value.get<std::string>()));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Removes the link itself, not the folder it points to, so that a real directory can take the
  // name.
  fs::remove(uploads());
  fs::create_directory(uploads());
  // The symlink half has already run by now; only the ownership half is skipped when the test is
  // not run as root.
  if (geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(uploads().c_str(), 65534, 65534), 0);
  out = upload(kUploadPng, "b.png");
  ASSERT_TRUE(out.ok) << out.error;
  own_private_folder(fs::path(out.value.get<std::string>()));
  EXPECT_TRUE(fs::is_empty(uploads()));
}

TEST_F(UploadsTest, SaveFileBytesLimitsAndPaths) {
  // 41,943,040 bytes is 40 * 1024 * 1024, the largest size accepted; one byte more is refused
  // below. The spaces around the path are trimmed and the missing parent folders are created.
  std::string exact(41'943'040, 'z');
  fs::path target = m_runtime.path() / "new" / "deeper" / "file.bin";
  CallOutcome out = save("  " + target.string() + " ", base64::encode(exact));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(fs::file_size(target), exact.size());
  EXPECT_EQ(save(target.string(), base64::encode(exact + "z")).error, "File is too large to save.");
  EXPECT_EQ(save(" \t", base64::encode("data")).error, "No save location chosen.");
  // With both a blank path and no data, the empty file is what gets reported, so the data is
  // checked before the path.
  EXPECT_EQ(save(" \t", "").error, "Empty file.");

  write_file(target, "old content");
  ASSERT_TRUE(save(target.string(), base64::encode("new")).ok);
  EXPECT_EQ(read_file(target), "new");

  // A regular file stands where a parent folder is needed, so creating the folder fails with
  // ENOTDIR, which is error 20 on Linux.
  write_file(m_runtime.path() / "blocker", "a file");
  EXPECT_EQ(save((m_runtime.path() / "blocker" / "x.bin").string(), base64::encode("x")).error,
            "Cannot create folder: Not a directory (os error 20)");
}

// A save replaces a regular file whole; anything else in its place is left
// alone with a clear text, and a path cut short by a NUL is never written.
TEST_F(UploadsTest, SaveFileBytesRefusesSpecialTargets) {
  const fs::path dir = m_runtime.path();
  // Opening a FIFO for writing can block until a reader appears, so the target's type has to be
  // known before it is opened in the ordinary way.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  write_file(dir / "linked", "shared bytes");
  fs::create_hard_link(dir / "linked", dir / "other-name");
  fs::create_symlink(dir / "pipe", dir / "to-pipe");
  struct Case {
    std::string path;
    std::string error;
  };
  // The link to the pipe is refused under its own path, not the pipe's. The last path holds a NUL
  // after cut.bin; a C call would stop there and create cut.bin, without the .png ending.
  const Case cases[] = {
      {(dir / "pipe").string(), "Not a regular file: " + (dir / "pipe").string()},
      {(dir / "folder").string(), "Not a regular file: " + (dir / "folder").string()},
      {(dir / "to-pipe").string(), "Not a regular file: " + (dir / "to-pipe").string()},
      {"/dev/null", "Not a regular file: /dev/null"},
      {(dir / "linked").string(),
       "Cannot save over a file that has other hard links: " + (dir / "linked").string()},
      {(dir / "cut.bin").string() + std::string("\0.png", 5), "Path not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(save(c.path, base64::encode("new bytes")).error, c.error);
    // The same target is tried again without the command layer, as the function itself must throw
    // the identical text.
    try {
      save_file_bytes(c.path, base64::encode("new bytes"));
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The targets must still be what they were: a pipe, a character device, and two names sharing
  // one file. Swapping a new file in for linked would have left other-name with the old bytes and
  // dropped the link count to 1.
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(read_file(dir / "other-name"), "shared bytes");
  EXPECT_EQ(fs::hard_link_count(dir / "linked"), 2u);
  EXPECT_FALSE(fs::exists(dir / "cut.bin"));
}

TEST_F(UploadsTest, FailedWriteKeepsTheEarlierFile) {
  fs::path target = m_runtime.path() / "keep.txt";
  write_file(target, "earlier content");
  // Makes the write fail partway, so the save has to report the error without having touched the
  // target.
  set_write_fault_after(3);
  EXPECT_EQ(save(target.string(), base64::encode("replacement text")).error,
            "Could not save file: Input/output error (os error 5)");
  set_write_fault_after(std::nullopt);
  EXPECT_EQ(read_file(target), "earlier content");
  // The listing must hold the target alone, which also catches a partly written temporary file
  // left beside it.
  std::vector<fs::path> left(fs::directory_iterator(m_runtime.path()), {});
  EXPECT_EQ(left, std::vector<fs::path>{target});
}

}  // namespace
}  // namespace quenza
