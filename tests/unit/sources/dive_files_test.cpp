// Source file search and scoring over real temporary trees, and the
// indexed-code fallback over a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>

#include "sources/deep_dive.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"
#include "util/walk.hpp"

using namespace quenza;
using namespace quenza::sources;
using quenza::testing::CommandEnv;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

using List = std::vector<std::string>;

// Builds n lines counted from 0, so entry i is line i+1 in an excerpt heading. With the default
// SIZE_MAX no line is replaced by the mark.
std::string lines(std::size_t n, std::size_t marked = SIZE_MAX, const std::string& mark = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i == marked ? mark : "line " + std::to_string(i)) + "\n";
  return out;
}

// Gives the first line of the first excerpt. A hit without excerpts makes at(0) throw, which fails
// the test.
std::string heading_of(const FileHit& hit) { return hit.excerpts.at(0).substr(0, hit.excerpts[0].find('\n')); }

TEST(DiveScoring, ExcerptWindows) {
  TempDir root;
  write_file(root / "a.py", lines(40, 0, "retry here"));
  write_file(root / "b.py", lines(100, 30, "retry here"));
  write_file(root / "retry.py", lines(5));
  auto hits = score_files_against_terms(root.path(), {root / "a.py", root / "b.py", root / "retry.py"}, {"retry"}, {});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(heading_of(hits["a.py"]), "### `a.py` (L1–L19)");
  EXPECT_EQ(heading_of(hits["b.py"]), "### `b.py` (L13–L49)");
  // The term occurs in the file name and not in the text, so the score comes from the name and the
  // excerpt shows the file from its start.
  EXPECT_EQ(hits["retry.py"].score, 25);
  EXPECT_EQ(hits["retry.py"].excerpts[0], "### `retry.py` (L1–L5)\n```\n" + lines(5) + "```\n");
  EXPECT_EQ(hits["a.py"].score, 10);  // 5 bytes / 2 + 8
}

TEST(DiveScoring, SymbolLines) {
  TempDir root;
  struct Case {
    const char* line;
    List terms;
    std::int32_t want;
  };
  // A declaration of the symbol scores far above a mere mention, and more still with public in
  // front. In the last row the term adds to the symbol: 160 + 11 / 2 + 8 = 173, with the division
  // rounded down.
  const Case cases[] = {
      {"class UserService", {}, 160},
      {"public class UserService {", {}, 260},
      {"userService.find()", {}, 40},
      {"public void run(", {}, 0},
      {"class UserService", {"userservice"}, 173},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(root / "x.java", std::string(c.line) + "\n");
    auto hits = score_files_against_terms(root.path(), {root / "x.java"}, c.terms, {"userservice"});
    // A file that scores nothing is missing from the result, so 0 stands for no hit.
    EXPECT_EQ(hits.empty() ? 0 : hits["x.java"].score, c.want);
  }
}

TEST(DiveScoring, StemsUnreadableAndRepeatedFiles) {
  TempDir root;
  write_file(root / "UserServiceImpl.java", "x\n");
  write_file(root / "AbstractUserService.java", "x\n");
  // These bytes are not valid UTF-8. The file is left out although it contains the term.
  write_file(root / "bad.py", "user \xff\xfe\n");
  write_file(root / "empty.py", "");
  write_file(root / "blank.py", "  \n\t\n");
  write_file(root / "twice.py", "userservice\n");
  std::vector<fs::path> files{root / "UserServiceImpl.java", root / "AbstractUserService.java", root / "bad.py",
                              root / "empty.py", root / "blank.py", root / "twice.py", root / "twice.py"};
  auto hits = score_files_against_terms(root.path(), files, {"user"}, {"userservice"});
  // Text before or after the symbol in the file name counts the same, and the 25 comes from the
  // term in the name.
  EXPECT_EQ(hits["UserServiceImpl.java"].score, 400 + 80 + 25);
  EXPECT_EQ(hits["AbstractUserService.java"].score, 400 + 80 + 25);
  EXPECT_FALSE(hits.contains("bad.py") || hits.contains("empty.py") || hits.contains("blank.py"));
  // A file listed twice is scored twice and keeps both excerpts. Each pass adds 40 for the mention
  // of the symbol and 4 / 2 + 8 = 10 for the term.
  EXPECT_EQ(hits["twice.py"].score, 2 * (40 + 10));
  EXPECT_EQ(hits["twice.py"].excerpts.size(), 2u);

  auto symbol_files = collect_symbol_files(root.path(), {"userservice"});
  // Stricter than the scoring above: the file name has to begin with the symbol, so
  // AbstractUserService isn't collected.
  EXPECT_EQ(symbol_files, std::vector<fs::path>{root / "UserServiceImpl.java"});
  EXPECT_TRUE(collect_symbol_files(root.path(), {}).empty());
}

TEST(DiveScoring, CandidateLists) {
  TempDir tmp;
  fs::path root = tmp / "repo";
  for (int i = 0; i < 300; ++i) write_file(root / "src" / ("f" + std::to_string(i) + ".ts"), "x\n");
  write_file(root / "src" / "controller" / "api.ts", "x\n");
  write_file(root / "node_modules" / "lib.ts", "x\n");
  write_file(root / "README.md", "x\n");
  write_file(root / "test" / "fixtures" / "a" / "b" / "c" / "OrderThing.kt", "x\n");
  auto ranked = list_candidate_files(root, {"orderthing"}, CandidateMode::Ranked);
  // The list is capped at 220 files, and the file named after the symbol comes on top of that, in
  // last place.
  ASSERT_EQ(ranked.size(), 221u);
  EXPECT_EQ(ranked.back(), root / "test" / "fixtures" / "a" / "b" / "c" / "OrderThing.kt");
  // The controller file is ranked ahead of 300 plain files in the same tree.
  EXPECT_EQ(ranked.front(), root / "src" / "controller" / "api.ts");
  std::vector<fs::path> head(ranked.begin(), ranked.end() - 1);
  EXPECT_TRUE(std::none_of(head.begin(), head.end(), [](const fs::path& p) {
    return p.string().find("node_modules") != std::string::npos;
  }));
  auto first = list_candidate_files(root, {}, CandidateMode::FirstFound);
  // Without symbols nothing is added, and the cap of 220 stands alone.
  EXPECT_EQ(first.size(), 220u);

  write_file(tmp / "build" / "a.ts", "x\n");
  // A root that is itself named build gives no candidates.
  EXPECT_TRUE(list_candidate_files(tmp / "build", {"a"}, CandidateMode::Ranked).empty());
}

TEST(DiveScoring, SymbolWalkStopsAfter8000Entries) {
  TempDir root;
  for (int i = 0; i < 8100; ++i) write_file(root / "d" / ("n" + std::to_string(i) + ".txt"), "");
  write_file(root / "z" / "Target.java", "x\n");
  // Where the match lies in the walk depends on how the file system lists
  // the root: found exactly when it is among the first 8,000 entries.
  std::size_t index = 0;
  std::size_t match = SIZE_MAX;
  WalkOptions options;
  walk_tree(root.path(), options, [&](const WalkEntry& e) {
    // Taken before the increment, so the position counts from 0 and the first 8,000 entries are 0
    // to 7999.
    if (e.path.filename() == "Target.java") match = index;
    ++index;
    return true;
  });
  // Makes sure the file was seen at all; otherwise the comparison below would pass for the wrong
  // reason.
  ASSERT_NE(match, SIZE_MAX);
  auto found = collect_symbol_files(root.path(), {"target"});
  EXPECT_EQ(found.size(), match < 8000 ? 1u : 0u) << match;
}

TEST(DiveScoring, LinksOutsideTheRootAreNotRead) {
  TempDir tmp;
  write_file(tmp / "secret" / "keys.py", "retry secret\n");
  write_file(tmp / "repo" / "inside.py", "retry inside\n");
  fs::create_symlink(tmp / "secret" / "keys.py", tmp / "repo" / "link.py");
  fs::create_symlink(tmp / "repo" / "inside.py", tmp / "repo" / "alias.py");
  auto files = list_candidate_files(tmp / "repo", {}, CandidateMode::Ranked);
  // Sorted because the order of the list isn't what is tested here.
  std::sort(files.begin(), files.end());
  // A link whose target lies inside the root is kept under its own name; the one that leads out is
  // dropped.
  EXPECT_EQ(files, (std::vector<fs::path>{tmp / "repo" / "alias.py", tmp / "repo" / "inside.py"}));
  // Scoring checks the link itself, so a path passed in directly, without the listing step, isn't
  // read either.
  auto hits = score_files_against_terms(tmp / "repo", {tmp / "repo" / "link.py"}, {"retry"}, {});
  EXPECT_TRUE(hits.empty());
}

class CodeFallback : public ::testing::Test {
 protected:
  // Adds one indexed chunk. The counter gives each row its own id, and the heading is the fixed
  // "H" that shows up in the expected block.
  void chunk(const std::string& project, const std::string& path, const std::string& content,
             const std::string& source = "code") {
    auto st = env.db().prepare(
        "INSERT INTO rag_chunks (id, project_id, source, source_path, heading, content) VALUES (?1, ?2, ?3, ?4, 'H', ?5)");
    st.bind_all("c" + std::to_string(++n), project, source, path, content);
    st.run();
  }
  // Asks for project "p" throughout, so chunks stored under another name belong to a foreign
  // project.
  std::optional<std::string> fallback(const std::string& question) {
    return run_sync(search_code_rag_fallback(env.app(), "p", question));
  }
  CommandEnv env;
  int n = 0;
};

TEST_F(CodeFallback, BlocksAndOrder) {
  chunk("other", "o.py", "userXid in other");
  // The question says user_id and the chunk userXid: the underscore matches any one character, as
  // it does in an SQL LIKE pattern. A chunk of another project is used when the own project has
  // none.
  EXPECT_EQ(fallback("where is user_id set"),
            "# Indexed source dive (code RAG fallback)\n\n"
            "Live filesystem path was missing or empty — using previously indexed `source=code` chunks.\n\n"
            "### code-rag `o.py` — H\n```\nuserXid in other\n```\n\n");
  chunk("p", "mine.py", "user_id in mine, a longer text");
  chunk("p", "memo.md", "user_id in memory", "memory");
  std::string text = *fallback("where is user_id set");
  // The own project comes first even though its text is the longer one.
  EXPECT_LT(text.find("mine.py"), text.find("o.py"));
  // The chunk has the words but its source is memory, not code.
  EXPECT_EQ(text.find("memo.md"), std::string::npos);
  // Neither a question without a usable search word nor one whose words match nothing gives a
  // text; the result is empty, not a bare heading.
  EXPECT_EQ(fallback("is it ok"), std::nullopt);
  EXPECT_EQ(fallback("nothing matches zebra"), std::nullopt);
}

TEST_F(CodeFallback, LimitsBlocksAndBytes) {
  for (int i = 0; i < 11; ++i) chunk("p", "f" + std::to_string(i) + ".py", "payment " + std::string(i, 'x'));
  std::string text = *fallback("payment");
  // The title has one # and each block heading three, so 31 means 10 blocks out of 11 matches.
  // Neither paths nor contents contain a #.
  EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 1 + 3 * 10);

  env.exec("DELETE FROM rag_chunks");
  // The first four texts have 2,408, 2,458, 2,468 and 2,478 characters, 9,812 together. The fifth,
  // cut to 2,500, would bring them to 12,312 and past the limit of 12,000, so it is left out
  // whole.
  chunk("p", "a.py", "payment " + std::string(2400, 'a'));
  chunk("p", "b.py", "payment " + std::string(2450, 'b'));
  chunk("p", "c.py", "payment " + std::string(2460, 'c'));
  chunk("p", "d.py", "payment " + std::string(2470, 'd'));
  chunk("p", "e.py", "payment " + std::string(3000, 'e'));  // longer, cut to 2,500 characters
  std::string two = *fallback("payment");
  EXPECT_NE(two.find("d.py"), std::string::npos);
  EXPECT_EQ(two.find("e.py"), std::string::npos);
  EXPECT_LE(two.size(), 12000u);
}

}  // namespace
