/*
 * Exercises the file helpers against real temporary folders. Atomic writes are checked for
 * content, mode and leftover files, also when a write is made to fail. Reads must refuse what is
 * not a regular file, and copies are first staged in the target folder and then landed under a
 * name that is still free. The rest covers reading an errno back out of an error text, and attempt
 * on coroutine tasks.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "util/atomic_file.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so the names are sorted to compare with a written list.
// Leftover temporaries would appear here too.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  // Zeroed, so a failed stat gives mode 0 and not a random value.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

}  // namespace

TEST(FileWrite, ReplacesKeepsModeAndLeavesNoTemporary) {
  quenza::testing::TempDir dir;
  fs::path target = dir / "notes.md";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ::chmod(target.c_str(), 0640);
  // With no mode given, the replacement takes over the 0640 of the file it replaces; the later
  // call with 0600 overrides that.
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(*read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0640u);
  ASSERT_TRUE(write_file_atomic(target, "secret", 0600));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.md"});
}

TEST(FileWrite, ANameOfTheLongestLengthStillGetsATemporary) {
  quenza::testing::TempDir dir;
  // 255 bytes, the file system's limit, ending in a two-byte character.
  std::string name = std::string(250, 'a') + "\u00e9.md";
  ASSERT_EQ(name.size(), 255u);
  ASSERT_TRUE(write_file_atomic(dir / name, "long"));
  EXPECT_EQ(*read_file(dir / name), "long");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

TEST(FileWrite, FailedWriteKeepsTheOldContent) {
  quenza::testing::TempDir dir;
  fs::path target = dir / "notes.md";
  ASSERT_TRUE(write_file_atomic(target, "kept"));
  set_write_fault_after(2);
  Expected<void> failed = write_file_atomic(target, "never written");
  // Cleared before the first ASSERT, which may leave the test early and would let the fault reach
  // later writes.
  set_write_fault_after(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().what(), "Input/output error (os error 5)");
  EXPECT_EQ(*read_file(target), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.md"});

  Expected<void> missing = write_file_atomic(dir / "no-such-folder" / "a.md", "x");
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().what(), "No such file or directory (os error 2)");
}

TEST(FileRead, RefusesWhatIsNotARegularFile) {
  quenza::testing::TempDir dir;
  fs::create_directory(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so
  // read_file must refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {Case{"folder", "Is a directory (os error 21)"},
                        Case{"pipe", "Invalid argument (os error 22)"},
                        Case{"missing", "No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(c.name);
    auto read = read_file(dir / c.name);
    ASSERT_FALSE(read);
    EXPECT_STREQ(read.error().what(), c.want);
  }
}

TEST(FileCopy, ALandedCopyNeverReplacesAFile) {
  quenza::testing::TempDir dir;
  quenza::testing::write_file(dir / "src.png", "new");
  quenza::testing::write_file(dir / "m" / "s-00.png", "saved");
  std::error_code ec;
  fs::path first = land_copy(stage_copy(dir / "src.png", dir / "m", ec), dir / "m", "s-01", "png", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(first, dir / "m" / "s-01.png");
  // s-00.png is already there, so the copy must land under another name and leave the saved file
  // as it was.
  fs::path second = land_copy(stage_copy(dir / "src.png", dir / "m", ec), dir / "m", "s-00", "png", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(quenza::testing::read_file(dir / "m" / "s-00.png"), "saved");
  EXPECT_EQ(quenza::testing::read_file(second), "new");
  // The other name sorts first because, after the shared "s-00.", its hex digit comes before the
  // "p" of "png".
  EXPECT_EQ(names_in(dir / "m"), (std::vector<std::string>{second.filename().string(), "s-00.png", "s-01.png"}));
  struct Case {
    std::string name;
    bool landed;
  };
  // Besides the plain name, only the form the second copy got is accepted. The refused rows differ
  // in small ways: seven digits, capitals, a longer stem, a doubled extension, another stem or
  // another extension.
  for (const Case& c : {Case{"s-00.png", true}, Case{second.filename().string(), true}, Case{"s-00.1a2b3c4.png", false},
                        Case{"s-00.1A2B3C4D.png", false}, Case{"s-001.png", false}, Case{"s-00.png.png", false},
                        Case{"x-00.1a2b3c4d.png", false}, Case{"s-00.1a2b3c4d.jpg", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_landed_name(c.name, "s-00", "png"), c.landed);
  }
}

TEST(FileErrors, TheErrnoATextCarries) {
  EXPECT_EQ(os_error_number(Error(os_error_text(ENOSPC))), ENOSPC);
  // The number is found behind a prefix too; a text without digits in that place gives nullopt.
  EXPECT_EQ(os_error_number(Error("Failed to save: " + os_error_text(EISDIR))), EISDIR);
  EXPECT_EQ(os_error_number(Error("No space left")), std::nullopt);
  EXPECT_EQ(os_error_number(Error("x (os error )")), std::nullopt);
}

TEST(Attempt, GivesTheFailureAsAValue) {
  // The co_return is never reached but makes the lambda a coroutine. Without it the throw would
  // happen at the call, before attempt has the task.
  auto fails = []() -> Task<int> { throw Error("Cannot open file: denied"); co_return 0; };
  auto works = []() -> Task<int> { co_return 7; };
  auto run = [&]() -> Task<std::pair<Expected<int>, Expected<int>>> {
    auto failing = fails();
    Expected<int> bad = co_await attempt(std::move(failing));
    auto working = works();
    Expected<int> good = co_await attempt(std::move(working));
    co_return std::pair{std::move(bad), std::move(good)};
  };
  auto [bad, good] = quenza::testing::run_sync(run());
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().what(), "Cannot open file: denied");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
}
