#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "md"
};

struct OpenRequest {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::string default_path;
};

struct SaveRequest {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder is opened
  std::vector<FileFilter> filters;
};

struct MessageRequest {
  std::string message;
  std::string title;
  std::string kind;  // "info" (default), "warning" or "error"
  std::string ok_label;
  std::string cancel_label;  // set: the dialog offers OK and Cancel
};

// Call arguments, flat or wrapped in "options" as the page's dialog calls
// send them. Unknown keys are ignored; a wrong type fails with
// "invalid args `<key>` for command `plugin:dialog|<kind>`: ...".
OpenRequest parse_open_request(const Json& args);
SaveRequest parse_save_request(const Json& args);
MessageRequest parse_message_request(const Json& args);

// The desktop's own dialogs. Each call blocks the calling thread (a thread
// of the blocking pool) until the user answers; `parent` is the label of the
// calling window.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // A path, a list of paths (multiple) or null when cancelled.
  virtual Json open(const std::string& parent, const OpenRequest& request) = 0;
  // The chosen path or null when cancelled.
  virtual Json save(const std::string& parent, const SaveRequest& request) = 0;
  // True when the user pressed OK.
  virtual bool message(const std::string& parent, const MessageRequest& request) = 0;
};

// The dialog plug-in. With a queue file (--test-dialogs) every call takes the
// next answer of the JSON array in that file instead of showing a dialog:
// {"open": <result>}, {"save": <result>}, {"message": <result>}, where null
// is a cancelled dialog, or {"error": "<text>"} for a failing one. The file
// is read at each call, so a test may append answers while the app runs.
class Dialogs {
 public:
  // Debug builds accept --test-dialogs; release builds only with
  // QUENZA_TEST=1 in the environment. Throws Error otherwise.
  static void check_queue_allowed();

  explicit Dialogs(std::optional<std::filesystem::path> queue_file = std::nullopt);

  // The window host's dialogs, or null (no window: browser mode).
  void set_native(std::shared_ptr<NativeDialogs> native);

  Task<Json> open(std::string parent, Json args);
  Task<Json> save(std::string parent, Json args);
  Task<Json> message(std::string parent, Json args);

 private:
  std::shared_ptr<NativeDialogs> native() const;
  // Blocking: reads the queue file and takes the answer for `kind`.
  Json next_answer(std::string_view kind);

  std::optional<std::filesystem::path> m_queue_file;
  std::mutex m_queue_mutex;
  std::size_t m_consumed = 0;
  mutable std::mutex m_native_mutex;
  std::shared_ptr<NativeDialogs> m_native;
};

}  // namespace quenza
