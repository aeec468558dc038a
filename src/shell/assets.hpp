#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenza {

// One stored file content, Brotli-compressed; `offset` and `size` locate the
// compressed bytes inside the table's byte block.
struct AssetBlob {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t original_size = 0;
};

// One URL path of the embedded front end. Keys with identical contents share
// one blob.
struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/index-abc123.js"
  std::uint32_t blob = 0;
  std::string_view mime;
  std::string_view sha256;  // hex digest of the original bytes
};

// The embedded front-end files, produced at build time by tools/embed_assets.
struct AssetTable {
  const unsigned char* bytes = nullptr;
  std::span<const AssetBlob> blobs;
  std::span<const AssetEntry> entries;  // sorted by path
  // "'sha256-<base64>'" of every script file, and of the inline scripts of
  // /index.html (the theme preload).
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> inline_script_hashes;

  const AssetEntry* find(std::string_view path) const;
  std::string_view compressed(const AssetEntry& entry) const;
};

// The table compiled into this program (generated source).
const AssetTable& embedded_assets();

// Decodes a complete Brotli stream; throws std::runtime_error when it is
// malformed.
std::string brotli_decode(std::string_view compressed);

struct AssetRequest {
  std::string_view target;  // path and query, as sent
  bool accepts_brotli = false;
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is either bytes owned here or a view of the static table.
  std::string owned_body;
  std::string_view static_body;
  bool is_static = false;

  std::string_view body() const { return is_static ? static_body : std::string_view(owned_body); }
};

// Serves the embedded front end on the loopback server: "/" and "/index.html"
// (any query) give the page document, other paths their table entry or 404
// with an empty body. Every response carries the content-security policy.
class AssetServer {
 public:
  struct Options {
    std::uint16_t port = 0;
    // Origins the page may connect to besides its own (control plane,
    // download site, model hub).
    std::vector<std::string> connect_sources;
  };

  AssetServer(const AssetTable& table, Options options);

  AssetResponse serve(const AssetRequest& request) const;

  // Both providers are set before the server starts.
  // Called for every page document; a plain id ([A-Za-z0-9_-], at most 64
  // characters) is written as data-theme="<id>" into its <html> tag.
  void set_theme_provider(std::function<std::string()> provider);
  // Further connect-src origins asked for at every response (the page's
  // configured control-plane address).
  void set_connect_sources_provider(std::function<std::vector<std::string>()> provider);

  std::string content_security_policy() const;

 private:
  AssetResponse serve_document(bool accepts_brotli) const;

  const AssetTable& m_table;
  Options m_options;
  std::function<std::string()> m_theme;
  std::function<std::vector<std::string>()> m_connect_sources;
};

// The default connect-src origins besides the bridge: the control plane on
// loopback and the download site (QUENZA_DOWNLOAD_URL overrides it). The
// speech model's files come through the bridge itself (/model-files/).
std::vector<std::string> default_connect_sources();

// Pure helpers, exposed for tests.
bool accepts_brotli(std::string_view accept_encoding);
std::string with_theme_attribute(std::string_view document, std::string_view theme);

}  // namespace quenza
