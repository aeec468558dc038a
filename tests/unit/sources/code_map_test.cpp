// The code map: scores, declaration and route tests, the written files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "retrieval/code_index.hpp"
#include "sources/code_map.hpp"
#include "util/code_line.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using Found = std::optional<std::pair<std::string, std::string>>;

// Wraps the pair in the optional type, so table rows can hold either a result or std::nullopt.
Found found(std::string kind, std::string name) { return std::make_pair(std::move(kind), std::move(name)); }

// A small service: a controller with routes, a Rust crate, a Go server.
void write_fixture(const fs::path& root) {
  // The stored shop.md is compared byte for byte with the map of this tree, so a change to a name,
  // a line or its position here calls for a matching change there.
  testing::write_file(root / "README.md", "# Shop\n");
  testing::write_file(root / "src" / "api" / "UserController.java",
                      "package shop;\n\n@RequestMapping(\"/users\")\npublic class UserController {\n  @GetMapping(\"/users/{id}\")\n"
                      "  public User find(long id) { return null; }\n\n  @PostMapping(\"/users\")\n"
                      "  public User create(User u) { return u; }\n}\n");
  testing::write_file(root / "src" / "main.rs",
                      "pub struct Cart {\n    items: Vec<u32>,\n}\n\nimpl Cart {\n    pub fn total(&self) -> u32 { 0 }\n}\n");
  testing::write_file(root / "server.go", "package main\n\nfunc (s *Server) Handle(w, r) {}\ntype Server struct{}\n");
  testing::write_file(root / "node_modules" / "package.json", "{}");
  testing::write_file(root / "notes.txt", "not scanned");
}

TEST(CodeMap, HotPathScoresFromTheMap) {
  testing::TempDir dir;
  // The content is a bare "x" with no declaration or route, so the scores come from the paths
  // alone.
  for (const char* path : {"src/api/UserController.java", "src/main.rs", "README.md", "application.yml",
                           "tests/test_routes.py", "a/tests/b.py"})
    testing::write_file(dir / path, "x\n");
  CodeMap map = extract_code_map(dir.path());
  // Vectors compare in order, so this also fixes the sorting by falling score. A file with a
  // negative score is still listed.
  std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"application.yml", 240}, {"README.md", 200},           {"src/api/UserController.java", 93},
      {"src/main.rs", 54},      {"tests/test_routes.py", 39}, {"a/tests/b.py", -32}};
  EXPECT_EQ(map.hot_files, expected);
}

TEST(CodeMap, DeclarationsAndRoutes) {
  struct Case {
    std::string line;
    Found symbol;
  };
  // Modifiers such as export default or pub async are passed over, and a const counts when it
  // holds an arrow function but not a plain value. In Go the receiver in brackets is skipped to
  // reach Handle; if the bracket isn't closed there is no symbol. A keyword in the middle of a
  // line, as in a.class, doesn't count.
  const Case symbols[] = {
      {"export default class Foo", found("class", "Foo")},
      {"export const x = 5", std::nullopt},
      {"export const f = () => 1", found("const", "f")},
      {"impl<T> Foo for Bar", std::nullopt},
      {"impl X", found("impl", "X")},
      {"func (s *Server) Handle(w, r)", found("func", "Handle")},
      {"func (broken", std::nullopt},
      {"async def fetch_all(self):", found("def", "fetch_all")},
      {"pub async fn run() {", found("fn", "run")},
      {"x = a.class Foo", std::nullopt},
  };
  for (const Case& c : symbols) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extract_symbol_from_line(c.line), c.symbol);
  }
  // Too long to be taken for a route, so the search moves on to the next quoted text, '/orders'.
  const std::string long_quoted(150, 'q');
  // Here the pair holds the HTTP method and the route. The match is on plain text: @Getter already
  // counts as GET, and "(route)" fills in when nothing is quoted. An empty quoted text is passed
  // over, and HTTP stands for a call that names no method.
  const Case routes[] = {
      {"@Getter", found("GET", "(route)")},
      {"@GetMapping(\"/users/{id}\")", found("GET", "/users/{id}")},
      {"router.post('" + long_quoted + "', '/orders')", found("POST", "/orders")},
      {"app.route(\"\", \"x\")", found("HTTP", "x")},
      {"let a = 1;", std::nullopt},
  };
  for (const Case& c : routes) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extract_api_from_line(c.line), c.symbol);
  }
  EXPECT_TRUE(is_symbol_boundary_line("  pub fn total(&self) -> u32 {"));
  EXPECT_FALSE(is_symbol_boundary_line("// class Foo"));
  EXPECT_FALSE(is_symbol_boundary_line("# def x"));
  // Leading blanks are skipped but other punctuation isn't, so the bracket gives no identifier.
  // The dollar sign and underscore belong to a name, the dot ends it, and letters of more than one
  // byte stay whole.
  EXPECT_EQ(first_ident("(impl)"), std::nullopt);
  EXPECT_EQ(first_ident("  $el_2.x"), "$el_2");
  EXPECT_EQ(first_ident("  \u00e9t\u00e9 = 1"), "\u00e9t\u00e9");
}

TEST(CodeMap, RoutesPairWithTheNextDeclaration) {
  testing::TempDir dir;
  testing::write_file(dir / "src" / "UserController.java",
                      "@RequestMapping(\"/api\")\n@Deprecated\npublic class UserController {\n@GetMapping\n}\n");
  testing::write_file(dir / "main.rs", "impl X {\n}\n");
  CodeMap map = extract_code_map(dir.path());
  // The class mapping looks past @Deprecated to the class. The second mapping is followed by a
  // closing brace and no declaration, so it yields no entry.
  ASSERT_EQ(map.apis.size(), 1u);
  EXPECT_EQ(map.apis[0].handler, "UserController");
  EXPECT_EQ(map.apis[0].route, "/api");
  EXPECT_EQ(map.apis[0].line, 1u);
  ASSERT_EQ(map.symbols.size(), 1u);  // impl X is not listed
  EXPECT_EQ(map.symbols[0].name, "UserController");
}

TEST(CodeMap, TheFixtureMapMatchesItsStoredText) {
  testing::TempDir dir;
  fs::path root = dir / "shop";
  write_fixture(root);
  // Lies beside the scanned root, so the written files can't become part of the next scan.
  fs::path memory = dir / "memory";
  WriteCodeMapResult first = write_code_map(memory, root);
  EXPECT_TRUE(first.written);
  EXPECT_FALSE(first.unchanged);
  std::string expected = testing::read_file(fs::path(QUENZA_SOURCE_DIR) / "tests/fixtures/code_map/shop.md");
  std::string md = testing::read_file(memory / "code-map.md");
  EXPECT_EQ(md, expected);
  EXPECT_EQ(testing::read_file(memory / "code-map.hash"), first.map.fingerprint);
  EXPECT_EQ(md.find("node_modules"), std::string::npos);

  // The flags alone would not show a rewrite with equal content; the modification times do.
  auto mtime = [&](const char* name) { return fs::last_write_time(memory / name); };
  auto md_time = mtime("code-map.md");
  auto hash_time = mtime("code-map.hash");
  WriteCodeMapResult second = write_code_map(memory, root);
  EXPECT_TRUE(second.unchanged);
  EXPECT_FALSE(second.written);
  EXPECT_EQ(mtime("code-map.md"), md_time);
  EXPECT_EQ(mtime("code-map.hash"), hash_time);

  // The hash file stays behind and still matches, yet the missing map has to be written again.
  fs::remove(memory / "code-map.md");
  EXPECT_TRUE(write_code_map(memory, root).written);
  EXPECT_EQ(testing::read_file(memory / "code-map.md"), expected);
}

TEST(CodeMap, BoundsAndEdges) {
  testing::TempDir dir;
  std::string many;
  for (int i = 0; i < 201; ++i) many += "fn f" + std::to_string(i) + "() {}\n";
  testing::write_file(dir / "lib" / "many.rs", many);
  CodeMap map = extract_code_map(dir / "lib");
  // The limit applies to the markdown table; the symbol list keeps all 201.
  EXPECT_EQ(map.symbols.size(), 201u);
  EXPECT_NE(map.markdown.find("| fn | `f199` | `many.rs:200` |\n\n_\u2026and 1 more symbols (truncated for RAG)._\n\n"),
            std::string::npos);
  EXPECT_EQ(map.markdown.find("`f200`"), std::string::npos);

  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
  // out.
  for (std::size_t i = 0; i < map.markdown.size(); ++i)
    if ((static_cast<unsigned char>(map.markdown[i]) & 0xC0) != 0x80) ++chars;
  EXPECT_EQ(map.prompt_excerpt(chars), map.markdown);
  // One character below the full length is enough to cut. The notice is added on top of the limit,
  // and the size check works out because the character lost is a single byte.
  std::string cut = map.prompt_excerpt(chars - 1);
  EXPECT_TRUE(cut.ends_with("\n\n\u2026(code-map truncated)\u2026"));
  EXPECT_EQ(cut.size(), map.markdown.size() - 1 + std::string("\n\n\u2026(code-map truncated)\u2026").size());

  testing::write_file(dir / "build" / "main.rs", "fn main() {}\n");
  // A root that is itself named build is not scanned at all.
  EXPECT_EQ(extract_code_map(dir / "build").files_scanned, 0u);

  testing::write_file(dir / "secret.rs", "fn secret_key() {}\n");
  fs::create_directories(dir / "linked");
  // The link has a name that would be scanned, but its target lies outside the root passed in, so
  // its function must not appear.
  fs::create_symlink(dir / "secret.rs", dir / "linked" / "main.rs");
  EXPECT_TRUE(extract_code_map(dir / "linked").symbols.empty());

  try {
    write_code_map(dir / "memory", dir / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Code root does not exist: " + (dir / "missing").string());
  }
}

}  // namespace
}  // namespace quenza
