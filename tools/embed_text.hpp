// Text helpers of the build-time generator: MIME types, script detection and
// C++ literal writing.
#pragma once
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quenza::embed {

// Pure text helpers that the generator uses to describe front-end files and to write C++ source. A
// path is reduced to its lowercase extension, which selects the MIME type and decides whether the
// file counts as a script. Script bodies are cut out of HTML by searching a lowercased copy, so
// lowercasing must keep every byte at its offset. Nothing here holds state, so call order is free.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension, while
  // "/app.min.JS" gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

inline std::string_view mime_of_path(std::string_view path) {
  struct Kind {
    std::string_view ext, mime;
  };
  // Extensions must be lowercase here, since the lookup compares them with a lowercased one.
  // Static storage keeps the returned view valid after the call.
  static constexpr Kind kinds[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  std::string ext = extension_of(path);
  for (const Kind& k : kinds)
    if (k.ext == ext) return k.mime;
  return "application/octet-stream";
}

inline bool is_script_path(std::string_view path) {
  std::string ext = extension_of(path);
  return ext == "js" || ext == "mjs";
}

// The bodies of the <script> elements without a src attribute, exactly as
// written (what a browser hashes for the content-security policy).
inline std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    // Tag and attribute names are matched in the lowercased copy; the body is later taken from
    // html at the same offsets, with its case intact.
    std::string_view tag = std::string_view(low).substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 1)) {
      // The tag begins with "<script", so a match is never at index 0 and at - 1 stays in range.
      char before = tag[at - 1];
      size_t after = at + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      // Requiring whitespace before and "=" after keeps "data-src=" from counting as src.
      if (std::isspace(static_cast<unsigned char>(before)) && after < tag.size() && tag[after] == '=')
        has_src = true;
    }
    // For "<script>a</script>" tag_end is 7 and close is 9, so one byte is taken from offset 8.
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return out;
}

// A C++ string literal of any bytes; octal escapes never swallow the next
// character.
inline std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      // Room for the backslash, three octal digits and the terminator; the largest byte, 255,
      // gives \377. Escaping "?" also prevents trigraphs.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace quenza::embed
