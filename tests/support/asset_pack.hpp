#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "util/json.hpp"

namespace quenza::testing {

// The output of the build-time generator (quenza_embed assets) read back
// from its folder: the table the program would compile in, for tests that
// serve a fixture front end.
struct GeneratedAssets {
  Json manifest;  // quenza_assets.json
  std::string bytes;
  std::vector<AssetBlob> blobs;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> inline_script_hashes;
  AssetTable table;

 private:
  friend std::unique_ptr<GeneratedAssets> load_generated_assets(const std::filesystem::path&);
  std::vector<std::unique_ptr<std::string>> m_strings;
  std::string_view keep(std::string s);
};

std::unique_ptr<GeneratedAssets> load_generated_assets(const std::filesystem::path& out_dir);

}  // namespace quenza::testing
