/*
 * Answers page requests from a table of Brotli-compressed files and builds the security policy
 * sent with each answer. serve decodes the request path, then hands the page document to
 * serve_document or looks up other paths in the table; a client that takes Brotli gets a view of
 * the stored bytes, others a decoded copy. The policy joins script hashes from the table with
 * connect origins from the options and a provider that is asked at each response. The
 * control-plane helpers decide which addresses may become such origins.
 */
#include "shell/assets.hpp"
#include "shell/control_plane.hpp"
#include "net/endpoints.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace quenza {

namespace {

// Served as the page when the build embedded no front end.
constexpr std::string_view kNotBuiltPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quenza</title></head>"
    "<body><h1>Quenza</h1><p>The front end was not built. Run <code>npm run build</code> in "
    "<code>ui/</code> and build the application again.</p></body></html>\n";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters are folded to lower case first, so 'F' and 'f' both give 15; -1 marks a character that
// is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower_ascii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The path of a request target, percent-decoded; nullopt when malformed.
std::optional<std::string> request_path(std::string_view target) {
  // The query is cut off before decoding, so an encoded "%3F" becomes a '?' inside the path and
  // starts no query.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // A missing digit counts as invalid, so a trailing "%" or "%4" is refused, and so is "%00".
    // "%41" gives 4 * 16 + 1 = 65, 'A'. Decoding runs once: "%2541" ends as "%41".
    int hi = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The theme id is written into an HTML attribute without escaping, so no quote, bracket or space
// may pass here.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// scheme://authority of an address, or "" when it is not a plain http(s)
// address that may stand in a policy.
std::string plain_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return "";
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return "";
  // These characters would break the policy text: a ';' starts a new directive there, and a space
  // starts a new source.
  for (char c : authority)
    if (c == ';' || c == ',' || c == '\'' || c == '"' || c <= ' ' || c == 0x7f) return "";
  return std::string(scheme) + "://" + std::string(authority);
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  // The binary search relies on entries being sorted by path. It yields the first entry not below
  // `path`, which may be a different one, hence the equality check.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::string_view AssetTable::compressed(const AssetEntry& entry) const {
  // The result is a view into the table's bytes, not a copy, and is valid only as long as they
  // are.
  const AssetBlob& blob = blobs[entry.blob];
  return {reinterpret_cast<const char*>(bytes) + blob.offset, blob.size};
}

std::string brotli_decode(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::runtime_error("brotli: out of memory");
  std::string out;
  size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult result;
  do {
    uint8_t buffer[65536];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // available_out is what remains of the buffer, so the difference is what this pass wrote.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // The whole input was given up front, so a decoder that still wants more has met a truncated
  // stream. Input left over means extra bytes after the stream's end.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    throw std::runtime_error("brotli: malformed stream");
  return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    if (!text::iequals(text::trim_spaces_and_tabs(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = text::trim_spaces_and_tabs(item.substr(semi + 1));
    // A weight of zero declines the coding: "br;q=0" gives false, "br;q=0.5" gives true.
    if (param.size() > 2 && lower_ascii(param[0]) == 'q' && param[1] == '=')
      return std::strtod(std::string(param.substr(2)).c_str(), nullptr) > 0;
    return true;
  }
  // A "*" item is not taken as br; such a client gets the decoded bytes.
  return false;
}

std::string with_theme_attribute(std::string_view document, std::string_view theme) {
  // The search runs on a lower-case copy, so "<HTML" is found too. lower_ascii keeps the length,
  // so offsets found in the copy also fit the original.
  std::string low(document);
  std::transform(low.begin(), low.end(), low.begin(), lower_ascii);
  size_t tag = low.find("<html");
  if (tag == std::string::npos) return std::string(document);
  size_t end = low.find('>', tag);
  if (end == std::string::npos) return std::string(document);
  std::string out(document);
  size_t attr = low.find(" data-theme=\"", tag);
  if (attr != std::string::npos && attr < end) {
    // 13 is the length of the searched text from its leading space through the opening quote, so
    // `value` is the first character of the old theme.
    size_t value = attr + 13;
    size_t close = low.find('"', value);
    if (close != std::string::npos && close < end) return out.replace(value, close - value, theme);
  }
  // The attribute goes right behind the five characters of the tag name: with theme dark, <html
  // lang="en"> becomes <html data-theme="dark" lang="en">.
  return out.insert(tag + 5, fmt::format(" data-theme=\"{}\"", theme));
}

namespace {

// Loopback, the private IPv4 ranges, link-local, IPv6 unique-local and
// link-local, and .local names: plain http to these stays on this machine
// or the local network. `host` is lower-case, IPv6 in brackets.
bool on_local_network(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  if (host.starts_with("[")) {
    if (host == "[::1]") return true;
    std::string_view v6 = host.substr(1);
    // The first group must have four digits. In "[fc::1]" it means 00fc, which lies outside the
    // unique-local range although the text starts with "fc".
    if (v6.size() < 5 || v6[4] != ':') return false;
    return v6.starts_with("fc") || v6.starts_with("fd") || v6.starts_with("fe8") || v6.starts_with("fe9") ||
           v6.starts_with("fea") || v6.starts_with("feb");
  }
  // Only four dotted decimal parts of one to three digits pass. "10.1" fails for want of a second
  // dot, and "1.2.3.4.5" fails because the last part takes the rest, "4.5", and a dot is no digit.
  std::array<int, 4> part{};
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    size_t end = i < 3 ? host.find('.', at) : host.size();
    if (end == std::string_view::npos || end == at || end - at > 3) return false;
    int value = 0;
    for (char c : host.substr(at, end - at)) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    part[i] = value;
    at = end + 1;
  }
  const int a = part[0], b = part[1];
  return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

}  // namespace

// An https address may name any host; plain http is accepted only for a host on this machine or
// the local network.
bool usable_control_plane_url(std::string_view url) {
  if (url.starts_with("https://")) return !plain_origin(url).empty();
  if (!url.starts_with("http://")) return false;
  std::string origin = plain_origin(url);
  if (origin.empty()) return false;
  std::string authority = origin.substr(7);
  std::transform(authority.begin(), authority.end(), authority.begin(), lower_ascii);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (host.starts_with("[")) {
    // The brackets stay, as on_local_network expects them. With no ']' the npos + 1 wraps to 0,
    // and the empty host is then refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return on_local_network(host);
}

std::vector<std::string> control_plane_sources(std::string_view builtin, std::string_view stored) {
  std::vector<std::string> out;
  if (std::string o = plain_origin(builtin); !o.empty()) out.push_back(o);
  // Surrounding blanks and control characters are trimmed. The unsigned cast keeps bytes above
  // 0x7f, which a signed char would make negative, from being trimmed too.
  std::string_view s = stored;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  // The stored address must meet the stricter rule for plain http; the built-in one only has to
  // have a usable origin. Equal origins may appear twice here, and content_security_policy drops
  // the repeat.
  if (!s.empty() && usable_control_plane_url(s)) out.push_back(plain_origin(s));
  return out;
}

std::vector<std::string> default_connect_sources() {
  // A policy matches host names as text and does not resolve them, so both spellings of loopback
  // are listed.
  std::vector<std::string> out{"http://127.0.0.1:8790", "http://localhost:8790"};
  // The same address the page fetches the version file from.
  std::string download = plain_origin(net::endpoints().download);
  if (!download.empty()) out.push_back(download);
  return out;
}

// The table is held by reference and must outlive the server.
AssetServer::AssetServer(const AssetTable& table, Options options)
    : m_table(table), m_options(std::move(options)) {}

void AssetServer::set_theme_provider(std::function<std::string()> provider) {
  m_theme = std::move(provider);
}

void AssetServer::set_connect_sources_provider(
    std::function<std::vector<std::string>()> provider) {
  m_connect_sources = std::move(provider);
}

std::string AssetServer::content_security_policy() const {
  std::vector<std::string_view> hashes;
  // A hash found in both lists is written once. The collected views point into the table, so
  // nothing is copied until the policy text is built.
  for (auto list : {m_table.inline_script_hashes, m_table.script_hashes})
    for (std::string_view h : list)
      if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) hashes.push_back(h);
  std::string scripts = "'self'";
  for (std::string_view h : hashes) scripts += fmt::format(" {}", h);
  // The page's own WebSocket addresses are spelled out for both loopback names, with the port
  // filled in twice.
  std::string connect = fmt::format("'self' ws://127.0.0.1:{0} ws://localhost:{0}", m_options.port);
  std::vector<std::string> sources = m_options.connect_sources;
  if (m_connect_sources) {
    // Provider entries are cut down to their origin, and those without a usable one are dropped.
    // The sources from the options are used as given.
    for (const std::string& s : m_connect_sources())
      if (std::string o = plain_origin(s); !o.empty()) sources.push_back(o);
  }
  // Repeats are dropped and the first position is kept, so option sources come before provider
  // ones.
  std::vector<std::string> seen;
  for (const std::string& s : sources) {
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    connect += " " + s;
  }
  return fmt::format(
      "default-src 'self'; script-src {} 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self'; media-src 'self' data: blob:; "
      "connect-src {}; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'",
      scripts, connect);
}

AssetResponse AssetServer::serve_document(bool accepts_br) const {
  AssetResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  const AssetEntry* entry = m_table.find("/index.html");
  std::string theme = m_theme ? m_theme() : std::string();
  // An id that is not plain counts as no theme; the page is still served.
  if (!is_plain_id(theme)) theme.clear();
  if (!entry) {
    r.owned_body = theme.empty() ? std::string(kNotBuiltPage) : with_theme_attribute(kNotBuiltPage, theme);
  } else if (theme.empty() && accepts_br) {
    // The stored bytes can be sent as they are only without a theme, since adding the attribute
    // needs the decoded text.
    r.headers.emplace_back("Content-Encoding", "br");
    r.headers.emplace_back("Vary", "Accept-Encoding");
    r.static_body = m_table.compressed(*entry);
    r.is_static = true;
  } else {
    // The header is needed on the decoded form too, because the same address can answer with
    // Brotli.
    r.headers.emplace_back("Vary", "Accept-Encoding");
    r.owned_body = brotli_decode(m_table.compressed(*entry));
    if (!theme.empty()) r.owned_body = with_theme_attribute(r.owned_body, theme);
  }
  return r;
}

AssetResponse AssetServer::serve(const AssetRequest& request) const {
  AssetResponse r;
  std::optional<std::string> path = request_path(request.target);
  const AssetEntry* entry = nullptr;
  if (path && (*path == "/" || *path == "/index.html")) {
    r = serve_document(request.accepts_brotli);
  } else if (path && (entry = m_table.find(*path))) {
    // Paths under /assets/ may be cached for 31536000 seconds, that is 365 days, without asking
    // again; others must be revalidated before each reuse. The tag is the first 32 hex digits of
    // the content's digest, so files with equal contents share it.
    r.headers = {{"Content-Type", std::string(entry->mime)},
                 {"Cache-Control", path->starts_with("/assets/")
                                       ? "public, max-age=31536000, immutable"
                                       : "no-cache"},
                 {"ETag", fmt::format("\"{}\"", entry->sha256.substr(0, 32))},
                 {"Vary", "Accept-Encoding"}};
    if (request.accepts_brotli) {
      r.headers.emplace_back("Content-Encoding", "br");
      r.static_body = m_table.compressed(*entry);
      r.is_static = true;
    } else {
      r.owned_body = brotli_decode(m_table.compressed(*entry));
    }
  } else {
    // A malformed path ends here as well, since request_path then gave nullopt.
    r.status = 404;
    r.headers = {{"Cache-Control", "no-store"}};
  }
  // Added after the branches, so the 404 answer carries these headers too.
  r.headers.emplace_back("Content-Security-Policy", content_security_policy());
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace quenza
