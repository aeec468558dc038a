// The build-time generator on a fixture front end, and serving its table
// through a real bridge on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_server.hpp"
#include "shell/control_plane.hpp"
#include "support/app_process.hpp"
#include "support/asset_pack.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace quenza {
namespace {

using testing::BridgeClient;
using testing::HttpReply;

// The inline script has to match kInlineScript byte for byte, because the generator hashes the
// text between the tags.
const std::string kIndex =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n"
    "<script>try{document.documentElement.dataset.theme=localStorage.getItem('t')||'light'}catch(e){}</script>\n"
    "<script type=\"module\" crossorigin src=\"/assets/index-abc.js\"></script>\n"
    "</head><body><div id=\"root\"></div></body></html>\n";
const std::string kInlineScript =
    "try{document.documentElement.dataset.theme=localStorage.getItem('t')||'light'}catch(e){}";
// Written out under two file names, so the generator has a duplicate to store once.
const std::string kClassDiagram = "export const diagram = { type: 'class' };\n";
const std::string kMain = "import('./classDiagram-a.js');\nconsole.log('quenza');\n";
// The length 8 is needed: the literal starts with a NUL, and a string built from the bare pointer
// would be empty. The whole file is 3008 bytes.
const std::string kWasm = std::string("\0asm\1\0\0\0", 8) + std::string(3000, '\x42');
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 128 128\"/>\n";

// Builds a hash source as a Content-Security-Policy writes it. The 32 digest bytes become 44
// base64 characters; with the 8 characters before them and the closing quote that makes 53, the
// size the generator test expects.
std::string script_hash(const std::string& content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// Writes the fixture front end, runs the real generator on it as a separate process and loads what
// it wrote. With with_dist false the dist folder is never created, which is how an unbuilt front
// end looks to the tool.
std::unique_ptr<testing::GeneratedAssets> generate(const testing::TempDir& dir, bool with_dist) {
  auto dist = dir / "dist";
  if (with_dist) {
    testing::write_file(dist / "index.html", kIndex);
    testing::write_file(dist / "assets" / "index-abc.js", kMain);
    testing::write_file(dist / "assets" / "classDiagram-a.js", kClassDiagram);
    testing::write_file(dist / "assets" / "classDiagram-b.js", kClassDiagram);
    testing::write_file(dist / "assets" / "ort-wasm.wasm", kWasm);
    testing::write_file(dist / "quenza-mark.svg", kSvg);
  }
  auto result = testing::run_process(QUENZA_EMBED_TOOL, {"assets", dist.string(), (dir / "out").string()});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_EQ(result.status, 0) << result.err;
  return testing::load_generated_assets(dir / "out");
}

TEST(AssetGenerator, StoresIdenticalFilesOnceAndHashesScripts) {
  testing::TempDir dir;
  auto g = generate(dir, true);
  // A reference into g, so g has to stay alive as long as the table is used.
  const AssetTable& table = g->table;

  struct Case {
    const char* path;
    const std::string* content;
    const char* mime;
  };
  for (const Case& c : {Case{"/index.html", &kIndex, "text/html; charset=utf-8"},
                        Case{"/assets/index-abc.js", &kMain, "text/javascript; charset=utf-8"},
                        Case{"/assets/classDiagram-a.js", &kClassDiagram, "text/javascript; charset=utf-8"},
                        Case{"/assets/classDiagram-b.js", &kClassDiagram, "text/javascript; charset=utf-8"},
                        Case{"/assets/ort-wasm.wasm", &kWasm, "application/wasm"},
                        Case{"/quenza-mark.svg", &kSvg, "image/svg+xml"}}) {
    SCOPED_TRACE(c.path);
    const AssetEntry* entry = table.find(c.path);
    // Stops the test here, since the entry is dereferenced next and again after the loop without a
    // check.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mime, c.mime);
    // The table holds Brotli data, so the comparison is made after decoding.
    EXPECT_EQ(brotli_decode(table.compressed(*entry)), *c.content);
  }
  EXPECT_EQ(table.entries.size(), 6u);
  // Six paths share five blobs, because the two class diagrams are identical.
  EXPECT_EQ(table.blobs.size(), 5u);
  EXPECT_EQ(table.find("/assets/classDiagram-a.js")->blob, table.find("/assets/classDiagram-b.js")->blob);
  EXPECT_EQ(table.find("/nope.js"), nullptr);

  // One hash per script file, in path order and with repeats kept: the diagram's hash appears
  // twice although its blob is stored once. The wasm and svg files add none.
  std::vector<std::string> want = {script_hash(kClassDiagram), script_hash(kClassDiagram),
                                   script_hash(kMain)};
  std::vector<std::string> got(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(got, want);
  for (const std::string& h : got) EXPECT_EQ(h.size(), 53u) << h;
  // Only the script with text inside the page counts; the tag with a src does not.
  ASSERT_EQ(table.inline_script_hashes.size(), 1u);
  EXPECT_EQ(table.inline_script_hashes[0], script_hash(kInlineScript));
}

// Serves the generated fixture through a real bridge. SetUp binds but does not start, so a test
// can install a theme provider before calling start(). The server keeps a pointer to the table, so
// generated is declared before server and is destroyed after it; likewise the client goes before
// the server.
class AssetServing : public ::testing::Test {
 protected:
  void SetUp() override {
    Runtime::get().start_workers();
    generated = generate(dir, true);
    BridgeOptions options;
    options.assets = &generated->table;
    server = std::make_unique<BridgeServer>(app, options);
    server->bind();
  }
  // Has to run before get(), which goes through the client made here.
  void start() {
    server->start();
    client = std::make_unique<BridgeClient>(server->port(), server->secret());
  }
  // With br false no Accept-Encoding is sent, and the reply has to come back decoded.
  HttpReply get(const std::string& target, bool br = false) {
    testing::HeaderList headers = {{"X-Quenza-Token", server->secret()}};
    if (br) headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
    return client->http_get(target, headers);
  }

  testing::TempHome home;
  testing::TempDir dir;
  std::unique_ptr<testing::GeneratedAssets> generated;
  App app;
  std::unique_ptr<BridgeServer> server;
  std::unique_ptr<BridgeClient> client;
};

TEST_F(AssetServing, ServesThePageAndFilesDecodedOrAsStored) {
  start();
  // The query does not matter for finding the page: all four targets give the same document.
  for (const char* target : {"/", "/?window=talk-orb", "/index.html", "/index.html?x=1"}) {
    SCOPED_TRACE(target);
    HttpReply page = get(target);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, kIndex);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_FALSE(page.has_header("Content-Encoding"));
  }

  const AssetEntry* main_js = generated->table.find("/assets/index-abc.js");
  HttpReply stored = get("/assets/index-abc.js", true);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("Content-Encoding"), "br");
  // The stored blob goes out unchanged to a client that accepts Brotli, without being packed
  // again.
  EXPECT_EQ(stored.body, generated->table.compressed(*main_js));
  // Files under /assets may be cached for a year (365 days of 86400 seconds), while the page
  // itself is no-store and so always names the current files.
  EXPECT_EQ(stored.header("Cache-Control"), "public, max-age=31536000, immutable");
  HttpReply decoded = get("/assets/index-abc.js");
  EXPECT_EQ(decoded.body, kMain);
  EXPECT_FALSE(decoded.has_header("Content-Encoding"));

  HttpReply page_br = get("/?window=talk-orb", true);
  EXPECT_EQ(page_br.header("Content-Encoding"), "br");
  EXPECT_EQ(brotli_decode(page_br.body), kIndex);

  HttpReply wasm = get("/assets/ort-wasm.wasm");
  EXPECT_EQ(wasm.header("Content-Type"), "application/wasm");
  EXPECT_EQ(wasm.body, kWasm);

  HttpReply missing = get("/nope.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  // HEAD reports the decoded length, as a GET without Accept-Encoding would, but sends no body.
  HttpReply head = client->http_request("HEAD", "/quenza-mark.svg", {{"X-Quenza-Token", server->secret()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kSvg.size()));
  EXPECT_EQ(head.body, "");

  // The policy goes with every kind of reply, the 404 included. It names the page's inline script
  // by hash and the WebSocket address with the port the server really got.
  for (const HttpReply* r : {&decoded, &stored, &missing, &wasm}) {
    std::string csp = r->header("Content-Security-Policy");
    EXPECT_NE(csp.find(script_hash(kInlineScript)), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' "), std::string::npos) << csp;
    EXPECT_NE(csp.find("'wasm-unsafe-eval'"), std::string::npos) << csp;
    EXPECT_NE(csp.find(fmt::format("ws://127.0.0.1:{}", server->port())), std::string::npos) << csp;
    for (const char* part : {"object-src 'none'", "frame-src 'none'", "base-uri 'none'",
                             "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
                             "font-src 'self'"})
      EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
}

TEST_F(AssetServing, WritesTheStoredThemeIntoThePage) {
  std::string theme = "midnight-2";
  // The provider captures theme by reference and is asked again for later pages, so the
  // assignments below show in the next get().
  server->set_theme_provider([&] { return theme; });
  start();
  std::string themed = kIndex;
  // Finds the root tag and not the doctype, which has no "<html" in it. The attribute goes right
  // behind the tag name.
  themed.replace(themed.find("<html"), 5, "<html data-theme=\"midnight-2\"");
  EXPECT_EQ(get("/").body, themed);
  // The changed document cannot be the stored bytes: it goes out decoded.
  HttpReply themed_br = get("/", true);
  EXPECT_FALSE(themed_br.has_header("Content-Encoding"));
  EXPECT_EQ(themed_br.body, themed);
  // A value that is not a plain theme name is left out entirely, and so is an empty one: the page
  // goes out as generated.
  theme = "x\"><script>alert(1)</script>";
  EXPECT_EQ(get("/").body, kIndex);
  theme = "";
  EXPECT_EQ(get("/").body, kIndex);
}

// Without a front end the table is empty, yet the root still answers 200 with a notice, so whoever
// opens it learns the cause. Other files give 404.
TEST(AssetServingEmpty, SaysTheFrontEndWasNotBuilt) {
  Runtime::get().start_workers();
  testing::TempHome home;
  testing::TempDir dir;
  auto g = generate(dir, false);
  EXPECT_TRUE(g->table.entries.empty());
  App app;
  BridgeOptions options;
  options.assets = &g->table;
  BridgeServer server(app, options);
  server.start();
  BridgeClient client(server.port(), server.secret());
  HttpReply page = client.http_get("/", {{"X-Quenza-Token", server.secret()}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("The front end was not built."), std::string::npos);
  EXPECT_EQ(client.http_get("/assets/x.js", {{"X-Quenza-Token", server.secret()}}).status, 404);
}

TEST(AssetHelpers, AcceptEncodingAndThemeAttribute) {
  struct Case {
    const char* header;
    bool br;
  };
  // The coding name is matched whole and in either case, so brotli does not count. A q of 0 means
  // refusal, and a bare * is not taken as consent.
  for (const Case& c : {Case{"br", true}, Case{"gzip, deflate, br", true}, Case{"gzip, BR;q=0.5", true},
                        Case{"br;q=0", false}, Case{"gzip, deflate", false}, Case{"", false},
                        Case{"brotli", false}, Case{"*", false}}) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(accepts_brotli(c.header), c.br);
  }
  EXPECT_EQ(with_theme_attribute("<HTML lang=\"en\"><body>", "dark"),
            "<HTML data-theme=\"dark\" lang=\"en\"><body>");
  // An attribute already there is replaced, not doubled. Text without a root tag, as below, comes
  // back unchanged.
  EXPECT_EQ(with_theme_attribute("<html data-theme=\"light\" lang=\"en\">", "dark"),
            "<html data-theme=\"dark\" lang=\"en\">");
  EXPECT_EQ(with_theme_attribute("<p>no root</p>", "dark"), "<p>no root</p>");
}

}  // namespace
}  // namespace quenza

TEST(AssetHelpers, ControlPlaneOriginsAdmitHttpOnlyOnTheLocalNetwork) {
  struct Case {
    std::string stored;
    std::vector<std::string> expected;
  };
  // Leads every expected list: a stored address can add a second origin but cannot displace this
  // one.
  const std::string builtin = "http://127.0.0.1:8790";
  const std::vector<Case> cases = {
      {"", {builtin}},
      {"   ", {builtin}},
      {" http://127.0.0.1:9000// ", {builtin, "http://127.0.0.1:9000"}},
      {"http://localhost:7000/api", {builtin, "http://localhost:7000"}},
      {"http://[::1]:7000", {builtin, "http://[::1]:7000"}},
      {"https://cp.example.org/base", {builtin, "https://cp.example.org"}},
      {"http://cp.example.org", {builtin}},
      {"http://192.168.1.20:8790", {builtin, "http://192.168.1.20:8790"}},
      {"http://10.1.2.3", {builtin, "http://10.1.2.3"}},
      {"http://172.16.0.9:80", {builtin, "http://172.16.0.9:80"}},
      {"http://172.32.0.9", {builtin}},
      {"http://nas.local:8790", {builtin, "http://nas.local:8790"}},
      {"http://[fd12:3456::1]:8790", {builtin, "http://[fd12:3456::1]:8790"}},
      {"http://8.8.8.8", {builtin}},
      {"http://10.0.0.2.example.org", {builtin}},
      {"http://256.1.1.1", {builtin}},
      {"http://127.0.0.1.evil.test:80", {builtin}},
      {"http://user@127.0.0.1:80", {builtin}},
      {"ftp://127.0.0.1", {builtin}},
      {"https://a.test;script-src *", {builtin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(quenza::control_plane_sources(builtin, c.stored), c.expected);
  }
}
