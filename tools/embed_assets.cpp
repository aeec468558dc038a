// Build-time generator of the compiled-in shell configuration and of the
// embedded front-end table.
//
//   quenza_embed config <app.json> <out.cpp>
//   quenza_embed assets <dist-dir> <out-dir>
//
// `assets` walks every file of the built front end, stores each distinct
// content once (Brotli, quality 11) in <out-dir>/quenza_assets.bin and writes
// the table source quenza_assets.cpp (which links the byte block in with
// .incbin, so a large front end costs no compile time) and quenza_assets.json,
// the same table for tests and inspection. A missing dist folder gives an
// empty table; the server then answers with a page saying so.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "embed_text.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written beside the target and renamed, so a failed run leaves the previous
// output intact. Unchanged content is not rewritten, so that the build does
// not recompile and relink what depends on it.
void write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == content.size() &&
      read_file(path) == content)
    return;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string script_hash(const std::string& content) {
  return "'sha256-" + base64(sha256(content)) + "'";
}

std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

struct Blob {
  std::string digest_hex;
  std::string original;
  std::string compressed;
  uint64_t offset = 0;
};

struct Entry {
  std::string path;
  size_t blob = 0;
  std::string mime;
};

// Quality 11 is slow on the large runtime files; compressed blobs are kept by
// digest so a rebuild recompresses only what changed, and distinct blobs are
// compressed in parallel.
void compress_all(std::vector<Blob>& blobs, const fs::path& cache_dir) {
  fs::create_directories(cache_dir);
  std::mutex mutex;
  size_t next = 0;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mutex);
        if (next >= blobs.size() || failure) return;
        i = next++;
      }
      try {
        fs::path cached = cache_dir / (blobs[i].digest_hex + ".br");
        if (fs::exists(cached)) {
          blobs[i].compressed = read_file(cached);
        } else {
          blobs[i].compressed = brotli(blobs[i].original);
          write_file(cached, blobs[i].compressed);
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        failure = std::current_exception();
      }
    }
  };
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

std::string incbin_path(const fs::path& path) {
  std::string out;
  for (char c : fs::absolute(path).string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

int generate_assets(const fs::path& dist, const fs::path& out_dir, const fs::path& cache_dir) {
  fs::create_directories(out_dir);
  std::vector<Blob> blobs;
  std::map<std::string, size_t> blob_of_digest;
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::string> inline_hashes;

  std::vector<fs::path> files;
  if (fs::is_directory(dist))
    for (const auto& item : fs::recursive_directory_iterator(dist))
      if (item.is_regular_file()) files.push_back(item.path());
  std::sort(files.begin(), files.end());

  for (const fs::path& file : files) {
    std::string content = read_file(file);
    std::string url = "/" + fs::relative(file, dist).generic_string();
    std::string digest = sha256(content);
    auto [it, inserted] = blob_of_digest.emplace(digest, blobs.size());
    if (inserted) blobs.push_back(Blob{hex(digest), content, {}, 0});
    entries.push_back(Entry{url, it->second, std::string(quenza::embed::mime_of_path(url))});
    if (quenza::embed::is_script_path(url)) script_hashes.push_back(script_hash(content));
    if (url == "/index.html")
      for (const std::string& inline_script : quenza::embed::inline_scripts(content))
        inline_hashes.push_back(script_hash(inline_script));
  }

  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  compress_all(blobs, cache_dir);
  std::string block;
  for (Blob& b : blobs) {
    b.offset = block.size();
    block += b.compressed;
  }
  std::string block_digest = hex(sha256(block));

  using quenza::embed::cpp_string;
  std::ostringstream cpp;
  cpp << "// Generated by quenza_embed from the built front end; do not edit.\n"
      << "#include \"shell/assets.hpp\"\n\nnamespace quenza {\nnamespace {\n\n";
  if (!block.empty()) {
    // The digest keeps a compiler cache from reusing an object whose
    // included bytes changed.
    cpp << "[[maybe_unused]] constexpr const char kBlockDigest[] = \"" << block_digest << "\";\n"
        << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char "
           "quenza_embedded_asset_bytes[];\n"
        << "__asm__(" << cpp_string(".pushsection .rodata\n.balign 16\n"
                                    ".globl quenza_embedded_asset_bytes\n"
                                    ".hidden quenza_embedded_asset_bytes\n"
                                    "quenza_embedded_asset_bytes:\n.incbin \"" +
                                    incbin_path(out_dir / "quenza_assets.bin") +
                                    "\"\n.popsection\n")
        << ");\n\n";
    cpp << "constexpr AssetBlob kBlobs[] = {\n";
    for (const Blob& b : blobs)
      cpp << "    {" << b.offset << "u, " << b.compressed.size() << "u, " << b.original.size()
          << "u},\n";
    cpp << "};\n\nconstexpr AssetEntry kEntries[] = {\n";
    for (const Entry& e : entries)
      cpp << "    {" << cpp_string(e.path) << ", " << e.blob << "u, " << cpp_string(e.mime) << ", \""
          << blobs[e.blob].digest_hex << "\"},\n";
    cpp << "};\n\n";
  }
  auto list = [&](const char* name, const std::vector<std::string>& items) {
    if (items.empty()) return;
    cpp << "constexpr std::string_view " << name << "[] = {\n";
    for (const auto& h : items) cpp << "    " << cpp_string(h) << ",\n";
    cpp << "};\n\n";
  };
  list("kScriptHashes", script_hashes);
  list("kInlineScriptHashes", inline_hashes);
  cpp << "}  // namespace\n\nconst AssetTable& embedded_assets() {\n"
      << "  static const AssetTable table{\n"
      << "      " << (block.empty() ? "nullptr" : "quenza_embedded_asset_bytes") << ",\n"
      << "      " << (block.empty() ? "{}" : "kBlobs") << ",\n"
      << "      " << (block.empty() ? "{}" : "kEntries") << ",\n"
      << "      " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
      << "      " << (inline_hashes.empty() ? "{}" : "kInlineScriptHashes") << "};\n"
      << "  return table;\n}\n\n}  // namespace quenza\n";

  ordered_json manifest = {{"blobs", ordered_json::array()},
                           {"entries", ordered_json::array()},
                           {"scriptHashes", script_hashes},
                           {"inlineScriptHashes", inline_hashes}};
  for (const Blob& b : blobs)
    manifest["blobs"].push_back({{"offset", b.offset},
                                 {"size", b.compressed.size()},
                                 {"originalSize", b.original.size()},
                                 {"sha256", b.digest_hex}});
  for (const Entry& e : entries)
    manifest["entries"].push_back({{"path", e.path}, {"blob", e.blob}, {"mime", e.mime}});

  write_file(out_dir / "quenza_assets.bin", block);
  write_file(out_dir / "quenza_assets.json", manifest.dump(2) + "\n");
  write_file(out_dir / "quenza_assets.cpp", cpp.str());
  return 0;
}

std::string string_list(const ordered_json& items) {
  std::string out;
  for (const auto& item : items) out += "    " + quenza::embed::cpp_string(item.get<std::string>()) + ",\n";
  return out;
}

int generate_config(const fs::path& app_json, const fs::path& out_cpp) {
  ordered_json c = ordered_json::parse(read_file(app_json));
  using quenza::embed::cpp_string;
  auto text = [&](const ordered_json& v) { return cpp_string(v.get<std::string>()); };
  std::ostringstream cpp;
  cpp << "// Generated by quenza_embed from config/app.json; do not edit.\n"
      << "#include \"shell/assets.hpp\"\n#include \"shell/config.hpp\"\n#include \"shell/control_plane.hpp\"\n\n"
      << "namespace quenza {\nnamespace {\n\n"
      << "constexpr WindowConfig kWindows[] = {\n";
  for (const auto& w : c.at("windows"))
    cpp << "    {" << text(w.at("label")) << ", " << text(w.at("url")) << ", " << text(w.at("title"))
        << ", " << w.at("width").get<int>() << ", " << w.at("height").get<int>() << ", "
        << w.at("minWidth").get<int>() << ", " << w.at("minHeight").get<int>() << "},\n";
  cpp << "};\n\nconstexpr std::string_view kIcons[] = {\n" << string_list(c.at("icons")) << "};\n\n"
      << "constexpr std::string_view kCapabilityWindows[] = {\n"
      << string_list(c.at("capability").at("windows")) << "};\n\n"
      << "constexpr std::string_view kSqlPreload[] = {\n"
      << string_list(c.at("plugins").at("sql").at("preload")) << "};\n\n"
      << "}  // namespace\n\nconst ShellConfig& shell_config() {\n"
      << "  static const ShellConfig config{\n"
      << "      " << text(c.at("productName")) << ",\n"
      << "      " << text(c.at("version")) << ",\n"
      << "      " << text(c.at("identifier")) << ",\n"
      << "      " << text(c.at("packageName")) << ",\n"
      << "      " << text(c.at("build").at("devUrl")) << ",\n"
      << "      kWindows,\n      kIcons,\n"
      << "      " << text(c.at("windowIcon")) << ",\n"
      << "      {" << text(c.at("capability").at("identifier")) << ", kCapabilityWindows},\n"
      << "      kSqlPreload,\n      &embedded_assets()};\n"
      << "  return config;\n}\n\n"
      << "std::string_view built_in_control_plane_url() {\n  return "
      << text(c.at("controlPlane").at("url")) << ";\n}\n\n"
      << "std::string_view built_in_speech_model_repo() {\n  return "
      << text(c.at("speechModel").at("repo")) << ";\n}\n\n"
      << "std::string_view built_in_speech_model_revision() {\n  return "
      << text(c.at("speechModel").at("revision")) << ";\n}\n\n}  // namespace quenza\n";
  write_file(out_cpp, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "assets")
      return generate_assets(argv[2], argv[3], argc == 5 ? fs::path(argv[4]) : fs::path(argv[3]) / "brotli-cache");
    if (argc == 4 && std::string(argv[1]) == "config") return generate_config(argv[2], argv[3]);
    std::cerr << "usage: quenza_embed assets <dist-dir> <out-dir> [<compressed-blob-cache>]\n"
                 "       quenza_embed config <app.json> <out.cpp>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quenza_embed: " << e.what() << "\n";
    return 1;
  }
}
