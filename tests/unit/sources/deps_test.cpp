// One-hop dependency expansion over small fixture trees.
#include <gtest/gtest.h>

#include "sources/deps.hpp"
#include "support/temp_env.hpp"

using namespace quenza::sources;
using quenza::testing::TempDir;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

using List = std::vector<std::string>;

TEST(DependencyParsers, Table) {
  // The order in want is part of the check, since it is the order in which the references are
  // handed on.
  struct Case {
    const char* ext;
    const char* line;
    List want;
  };
  // References use slashes whatever the language writes. Python gives the full path and then the
  // last part: app.core.db becomes "app/core/db" and "db". Rust, Go and C# give the last part
  // first. A static Java import keeps the class as well, "Strings/trim". Bare package names in
  // scripts, the java, kotlin and System libraries, C# aliases and unknown extensions give
  // nothing. With two imports on one line, the single-quoted one comes before the double-quoted
  // one.
  const Case cases[] = {
      {"tsx", "import { api } from '../lib/api'", {"../lib/api"}},
      {"ts", "import React from 'react'", {}},
      {"js", R"(import a from "./a"; import b from './b')", {"./b", "./a"}},
      {"py", "from .models import User", {"models"}},
      {"py", "from . import views", {""}},
      {"py", "from app.core.db import x", {"app/core/db", "db"}},
      {"py", "import os.path as p", {"os/path", "path"}},
      {"py", "import a, b", {"a", "a"}},
      {"rs", "use app::commands::deps;", {"deps", "app/commands/deps"}},
      {"rs", "use app::deps::*;", {}},
      {"rs", "use app::deps::{build, parse};", {"build, parse", "app/deps/build, parse}"}},
      {"go", R"(import "github.com/acme/pay/ledger")", {"ledger", "github.com/acme/pay/ledger"}},
      {"java", "import java.util.List;", {}},
      {"kt", "import kotlin.collections.Map", {}},
      {"java", "import static com.shop.util.Strings.trim;", {"trim", "Strings/trim"}},
      {"java", "import com.shop.util.*;", {"util/*"}},
      {"cs", "using System.Text;", {}},
      {"cs", "using Project.Data;", {"Data", "Project/Data"}},
      {"cs", "using Alias = Project.Data;", {}},
      {"rb", "require 'x'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_references(c.ext, c.line), c.want);
  }
  // Each ".." takes away one folder: src/pages with ../lib/api becomes src/lib/api.
  EXPECT_EQ(normalize_rel("src/pages", "../lib/api"), "src/lib/api");
  // Once the top is reached, further ".." parts are dropped, so the result stays a relative path
  // below the root.
  EXPECT_EQ(normalize_rel("a", "../../../../etc/passwd"), "etc/passwd");
  EXPECT_EQ(normalize_rel("", "./x/./y"), "x/y");
}

TEST(DependencyResolve, RelativeAndByName) {
  // Each entry pairs a file's stem in lower case with its path as written, and a stem may occur
  // more than once.
  std::vector<BasenameEntry> index{{"api", "src/lib/api.tsx"}, {"api", "src/lib/api.js"},
                                   {"widget", "widget.ts"},    {"index", "widget/index.ts"},
                                   {"button", "src/components/Button.tsx"}, {"button", "legacy/Button.jsx"},
                                   {"userservice", "svc/userservice.ts"}, {"home", "src/pages/home.tsx"}};
  // Both api.tsx and api.js fit; one reference gives one path here, and .tsx wins.
  EXPECT_EQ(resolve_refs_to_paths(index, "src/pages/home.tsx", {"../lib/api"}), List{"src/lib/api.tsx"});
  // Together the two spellings give widget.ts once, and the index file of the widget folder.
  EXPECT_EQ(resolve_refs_to_paths(index, "main.ts", {"./widget.ts", "./widget"}),
            (List{"widget.ts", "widget/index.ts"}));
  // The @ path matches by its last name in lower case. Its folder part doesn't decide between the
  // two Button files.
  EXPECT_EQ(resolve_refs_to_paths(index, "main.ts", {"@/components/Button"}), List{"legacy/Button.jsx"});
  // The hyphen is ignored when names are compared.
  EXPECT_EQ(resolve_refs_to_paths(index, "main.ts", {"user-service"}), List{"svc/userservice.ts"});
  // A file that refers to itself is left out.
  EXPECT_EQ(resolve_refs_to_paths(index, "src/pages/home.tsx", {"./home"}), List{});
  // The path shrinks to etc/passwd, which the index doesn't hold, so nothing is found.
  EXPECT_EQ(resolve_refs_to_paths(index, "a/b.ts", {"../../../../etc/passwd"}), List{});
  EXPECT_EQ(resolve_refs_to_paths({}, "a.ts", {"./x"}), List{});
}

class Expansion : public ::testing::Test {
 protected:
  std::string expand(const List& primaries) { return expand_dependencies(root.path(), primaries, is_decl); }
  // A small stand-alone rule, so the expected text here doesn't depend on the code map's own
  // symbol rules. The words have to start the line.
  static bool declaration(std::string_view line) {
    return line.starts_with("export ") || line.starts_with("def ") || line.starts_with("fn ");
  }
  TempDir root;
  DeclarationTest is_decl = declaration;
};

TEST_F(Expansion, OneFullOutput) {
  write_file(root / "src" / "main.ts", "import { a } from './a'\nimport { b } from './b'\nimport { m } from './main'\n");
  write_file(root / "src" / "a.ts", "import x from './b'\n\n// note\nexport function a() {\n  return 1;\n}\n");
  write_file(root / "src" / "b.ts", "const hidden = 1;\nlet other = 2;\n");
  // main.ts imports itself and isn't listed. From a.ts the import and the declaration stay, while
  // the comment, the blank line and the body go. b.ts has neither, so its plain lines are shown
  // instead of an empty block.
  EXPECT_EQ(expand({"src/main.ts"}),
            "# Dependency expansion (1-hop imports)\n\n"
            "Related files linked from the primary hits — compressed to APIs/symbols to save tokens.\n\n"
            "### dep `src/a.ts` (compressed)\n```\nimport x from './b'\nexport function a() {\n```\n\n"
            "### dep `src/b.ts` (compressed)\n```\nconst hidden = 1;\nlet other = 2;\n```\n\n");
  EXPECT_EQ(std::string_view(expand({"src/main.ts"})).substr(0, 131).size(), 131u);
}

TEST_F(Expansion, EmptyCases) {
  EXPECT_EQ(expand({}), "");
  write_file(root / "build" / "main.ts", "import './a'\n");
  write_file(root / "build" / "a.ts", "export const a = 1;\n");
  // The import would resolve, but a root named build gives nothing. A missing root also gives an
  // empty text and no exception.
  EXPECT_EQ(expand_dependencies(root / "build", {"main.ts"}, is_decl), "");
  EXPECT_EQ(expand_dependencies(root / "missing", {"main.ts"}, is_decl), "");
}

TEST_F(Expansion, ListingLimits) {
  std::string imports;
  for (int i = 0; i < 8; ++i) {
    imports += "import './d" + std::to_string(i) + "'\n";
    write_file(root / ("d" + std::to_string(i) + ".ts"), "export const d" + std::to_string(i) + " = 1;\n");
  }
  write_file(root / "p1.ts", "import './d0'\nimport './p2'\n");
  write_file(root / "p2.ts", imports);
  std::string text = expand({"p1.ts", "p2.ts"});
  // p2.ts is imported by p1.ts but is a primary itself, so it isn't repeated as a dependency.
  EXPECT_EQ(text.find("`p2.ts`"), std::string::npos);
  // p2.ts imports eight files; six are listed, d0 to d5.
  for (int i = 0; i < 6; ++i) EXPECT_NE(text.find("`d" + std::to_string(i) + ".ts`"), std::string::npos) << i;
  EXPECT_EQ(text.find("`d6.ts`"), std::string::npos);
  // d0 is reached from both primaries and listed once.
  EXPECT_EQ(text.find("`d0.ts`"), text.rfind("`d0.ts`"));
}

TEST_F(Expansion, Compression) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += "def f" + std::to_string(i) + "():\n";
  write_file(root / "many.py", many);
  std::string plain;
  for (int i = 0; i < 60; ++i) plain += "x = " + std::to_string(i) + "\n\n";
  write_file(root / "plain.py", plain);
  write_file(root / "main.py", "from many import f\nfrom plain import x\n");
  std::string text = expand({"main.py"});
  std::size_t many_at = text.find("### dep `many.py`");
  std::size_t plain_at = text.find("### dep `plain.py`");
  ASSERT_NE(many_at, std::string::npos);
  ASSERT_NE(plain_at, std::string::npos);
  // Cuts out the first block, which works because the blocks follow the order of the imports in
  // main.py.
  std::string many_block = text.substr(many_at, plain_at - many_at);
  // The declarations f0 to f120 are kept, 121 lines of the 500.
  EXPECT_NE(many_block.find("def f120():"), std::string::npos);
  EXPECT_EQ(many_block.find("def f121():"), std::string::npos);
  std::string plain_block = text.substr(plain_at);
  // Without declarations the first 40 lines that aren't blank are shown, 0 to 39. The closing
  // fence right after shows that it is the last.
  EXPECT_NE(plain_block.find("x = 39\n```"), std::string::npos);
}

TEST_F(Expansion, TruncationAndByteCap) {
  std::string imports;
  for (int i = 0; i < 6; ++i) {
    imports += "import './big" + std::to_string(i) + "'\n";
    std::string body;
    // Each line has 124 or 125 bytes, so a file comes to about 3,700 and passes its own limit, and
    // the six blocks together pass the limit for the whole text.
    for (int n = 0; n < 30; ++n) body += "export const value" + std::to_string(n) + " = " + std::string(100, 'v') + ";\n";
    write_file(root / ("big" + std::to_string(i) + ".ts"), body);
  }
  write_file(root / "main.ts", imports);
  std::string text = expand({"main.ts"});
  EXPECT_TRUE(text.ends_with("\n_…dependency expansion truncated…_\n")) << text.substr(text.size() - 80);
  // The closing notice takes exactly 40 bytes in UTF-8 and comes on top of the 6,000.
  EXPECT_LE(text.size(), 6000u + 40);
  std::size_t first = text.find("### dep `big0.ts`");
  std::size_t second = text.find("### dep `big1.ts`");
  // The extra 60 bytes leave room for the block's heading and its fences.
  EXPECT_LE(second - first, 1800u + 60);
}

TEST_F(Expansion, LinksOutsideTheRootAreNotRead) {
  TempDir outside;
  write_file(outside / "secret.ts", "export const key = 'k';\n");
  // The link's name lies inside the root, so the import could resolve; its target lies outside,
  // and nothing of it may be shown.
  fs::create_symlink(outside / "secret.ts", root / "secret.ts");
  write_file(root / "main.ts", "import './secret'\n");
  EXPECT_EQ(expand({"main.ts"}), "");
}

}  // namespace
