#pragma once
#include <span>
#include <string_view>

namespace quenza {

struct AssetTable;

// A window the shell creates by itself at start.
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // resolved inside the embedded files
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Which windows get the page's permission set; the allowed shell commands
// themselves are held by the permission layer (shell/permissions).
struct CapabilityConfig {
  std::string_view identifier;
  std::span<const std::string_view> windows;  // exact labels, no wildcard
};

// The compiled-in shell configuration, generated from config/app.json at
// build time; nothing of it is read from disk at run time.
struct ShellConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // names the data directory
  std::string_view package_name;
  std::string_view dev_url;  // where a development server serves the page
  std::span<const WindowConfig> windows;
  std::span<const std::string_view> icons;
  std::string_view window_icon;  // URL path of the 32 x 32 PNG in the assets
  CapabilityConfig capability;
  std::span<const std::string_view> sql_preload;
  const AssetTable* assets = nullptr;

  const WindowConfig* find_window(std::string_view label) const;
  bool capability_covers(std::string_view label) const;
};

const ShellConfig& shell_config();

// The one speech model the page may load (its repository on the model hub
// and the pinned revision), shared with the page build.
std::string_view built_in_speech_model_repo();
std::string_view built_in_speech_model_revision();

}  // namespace quenza
