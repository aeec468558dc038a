#pragma once
// The WebKit policies of the page windows: navigation, new windows,
// downloads, permissions (the microphone) and dropped files. Included by the
// *_gtk.cpp files only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/open_link.hpp"
#include "util/json.hpp"

namespace quenza {

// The microphone answer: asked once with the usage text, then kept in
// microphone-permission.json in the data directory.
class MicrophoneGate {
 public:
  static constexpr const char* kUsageText =
      "Quenza needs microphone access so you can talk to your knowledge base.";

  explicit MicrophoneGate(std::filesystem::path data_dir);
  void set_parent_finder(std::function<GtkWindow*()> finder) { m_parent = std::move(finder); }

  // Answers an audio request: at once when a "yes" is kept, else after the
  // dialog (requests arriving meanwhile wait for the same answer).
  void decide(WebKitPermissionRequest* request);

 private:
  void answer(bool granted);
  std::optional<bool> stored() const;
  void store(bool granted) const;

  std::filesystem::path m_file;
  std::function<GtkWindow*()> m_parent;
  std::vector<WebKitPermissionRequest*> m_pending;  // referenced while waiting
  bool m_asking = false;
};

// Drag state of one web view.
struct DropState {
  bool inside = false;
  bool dropping = false;
  double x = 0, y = 0;
};

using PageEmitter = std::function<void(const std::string& event, const Json& payload)>;

// Names of the drag events sent to the window the files are dragged over.
inline constexpr const char* kDragEnter = "quenza://drag-enter";
inline constexpr const char* kDragOver = "quenza://drag-over";
inline constexpr const char* kDragLeave = "quenza://drag-leave";
inline constexpr const char* kDragDrop = "quenza://drag-drop";

// Connects the policies to a page's web view. `mic` and `drop` outlive it.
void install_page_policies(WebKitWebView* view, const std::string& page_origin,
                           LinkLauncher launcher, MicrophoneGate* mic, PageEmitter emit,
                           DropState* drop);

// "scheme://host[:port]" of an absolute address, or "".
std::string origin_of(const std::string& uri);

}  // namespace quenza
