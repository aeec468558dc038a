/*
 * Rebuilds an asset table in memory from a generated manifest and blob file, with its text views
 * pointing at strings owned by the returned object, which must therefore outlive them.
 */
#include "support/asset_pack.hpp"

#include "support/temp_env.hpp"

namespace quenza::testing {

// Each string sits in its own heap allocation, so growing m_strings moves only the pointers and
// the views handed out earlier stay valid.
std::string_view GeneratedAssets::keep(std::string s) {
  m_strings.push_back(std::make_unique<std::string>(std::move(s)));
  return *m_strings.back();
}

std::unique_ptr<GeneratedAssets> load_generated_assets(const std::filesystem::path& out_dir) {
  auto g = std::make_unique<GeneratedAssets>();
  g->manifest = Json::parse(read_file(out_dir / "quenza_assets.json"));
  g->bytes = read_file(out_dir / "quenza_assets.bin");
  for (const Json& b : g->manifest["blobs"])
    g->blobs.push_back(AssetBlob{b["offset"].get<std::uint64_t>(), b["size"].get<std::uint64_t>(),
                                 b["originalSize"].get<std::uint64_t>()});
  for (const Json& e : g->manifest["entries"]) {
    // An index into the manifest's blobs, so entries that name the same blob get the same sha256.
    auto blob = e["blob"].get<std::uint32_t>();
    g->entries.push_back(AssetEntry{g->keep(e["path"].get<std::string>()), blob,
                                    g->keep(e["mime"].get<std::string>()),
                                    g->keep(g->manifest["blobs"][blob]["sha256"].get<std::string>())});
  }
  for (const Json& h : g->manifest["scriptHashes"]) g->script_hashes.push_back(g->keep(h.get<std::string>()));
  for (const Json& h : g->manifest["inlineScriptHashes"])
    g->inline_script_hashes.push_back(g->keep(h.get<std::string>()));
  // Built last, as the pointer into bytes holds only while that string is left unchanged.
  g->table = AssetTable{reinterpret_cast<const unsigned char*>(g->bytes.data()), g->blobs, g->entries,
                        g->script_hashes, g->inline_script_hashes};
  return g;
}

}  // namespace quenza::testing
