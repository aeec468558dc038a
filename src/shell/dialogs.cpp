/*
 * Turns the page's dialog calls into typed requests and gets each one answered, either by the next
 * entry of the test queue or by the native dialogs set through set_native(). open(), save() and
 * message() share one path: parse the arguments, choose the source, then run the waiting part on
 * the blocking pool. Parsing comes first, so wrong arguments fail the same way with and without a
 * queue. The queue position and the native pointer are separate shared states, each with its own
 * mutex.
 */
#include "shell/dialogs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "shell/plugin.hpp"
#include "util/error.hpp"

namespace quenza {

namespace {

[[noreturn]] void bad_arg(std::string_view kind, std::string_view key, std::string_view want) {
  throw Error(fmt::format("invalid args `{}` for command `plugin:dialog|{}`: expected {}", key,
                          kind, want));
}

// A missing key, null and options that are not an object all give "", so callers cannot tell an
// absent option from an empty one. The contains() test must come before o[key], since the JSON
// library's const operator[] must not be used with a missing key.
std::string text_opt(const Json& o, std::string_view kind, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_string()) bad_arg(kind, key, "a string");
  return o[key].get<std::string>();
}

bool bool_opt(const Json& o, std::string_view kind, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return false;
  if (!o[key].is_boolean()) bad_arg(kind, key, "a boolean");
  return o[key].get<bool>();
}

std::vector<FileFilter> filters_opt(const Json& o, std::string_view kind) {
  std::vector<FileFilter> filters;
  if (!o.is_object() || !o.contains("filters") || o["filters"].is_null()) return filters;
  const Json& list = o["filters"];
  if (!list.is_array()) bad_arg(kind, "filters", "a list of {name, extensions}");
  for (const Json& f : list) {
    // value() yields null for a missing key, so each type test also covers absence; it throws on
    // anything but an object, hence the is_object() test in front.
    if (!f.is_object() || !f.value("name", Json()).is_string() ||
        !f.value("extensions", Json()).is_array())
      bad_arg(kind, "filters", "a list of {name, extensions}");
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const Json& ext : f["extensions"]) {
      if (!ext.is_string()) bad_arg(kind, "filters", "a list of {name, extensions}");
      std::string e = ext.get<std::string>();
      // One leading dot is dropped: ".md" becomes "md", "tar.gz" stays, and "." becomes empty and
      // is left out.
      if (e.starts_with(".")) e.erase(0, 1);
      if (!e.empty()) filter.extensions.push_back(std::move(e));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(fmt::format("Could not read the test dialog queue {}", file.string()));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

OpenRequest parse_open_request(const Json& args) {
  const Json& o = plugin_options(args);
  OpenRequest r;
  r.title = text_opt(o, "open", "title");
  r.multiple = bool_opt(o, "open", "multiple");
  r.directory = bool_opt(o, "open", "directory");
  r.filters = filters_opt(o, "open");
  r.default_path = text_opt(o, "open", "defaultPath");
  return r;
}

SaveRequest parse_save_request(const Json& args) {
  const Json& o = plugin_options(args);
  SaveRequest r;
  r.title = text_opt(o, "save", "title");
  r.default_path = text_opt(o, "save", "defaultPath");
  r.filters = filters_opt(o, "save");
  return r;
}

MessageRequest parse_message_request(const Json& args) {
  const Json& o = plugin_options(args);
  MessageRequest r;
  r.message = text_opt(o, "message", "message");
  // Calls may keep the text beside the options rather than inside them; the one in the options
  // wins.
  if (r.message.empty() && args.is_object()) r.message = text_opt(args, "message", "message");
  r.title = text_opt(o, "message", "title");
  r.kind = text_opt(o, "message", "kind");
  if (r.kind.empty()) r.kind = "info";
  if (r.kind != "info" && r.kind != "warning" && r.kind != "error")
    bad_arg("message", "kind", "\"info\", \"warning\" or \"error\"");
  r.ok_label = text_opt(o, "message", "okLabel");
  r.cancel_label = text_opt(o, "message", "cancelLabel");
  return r;
}

void Dialogs::check_queue_allowed() {
#ifdef NDEBUG
  const char* test = std::getenv("QUENZA_TEST");
  if (!test || std::string_view(test) != "1")
    throw Error("--test-dialogs is only accepted in test runs (QUENZA_TEST=1)");
#endif
}

Dialogs::Dialogs(std::optional<std::filesystem::path> queue_file)
    : m_queue_file(std::move(queue_file)) {}

void Dialogs::set_native(std::shared_ptr<NativeDialogs> native) {
  std::lock_guard lock(m_native_mutex);
  m_native = std::move(native);
}

// Returns a copy of the pointer, so the dialogs object outlives a running call even if
// set_native() replaces it meanwhile.
std::shared_ptr<NativeDialogs> Dialogs::native() const {
  std::lock_guard lock(m_native_mutex);
  if (!m_native) throw Error("Dialogs need the desktop window; none is open in browser mode");
  return m_native;
}

// The lock covers both reading the file and advancing m_consumed, so two calls cannot take the
// same entry. The position is an index, so entries already taken must stay in the file.
Json Dialogs::next_answer(std::string_view kind) {
  std::lock_guard lock(m_queue_mutex);
  Json queue = Json::parse(read_text(*m_queue_file), nullptr, false);
  if (!queue.is_array()) throw Error("The test dialog queue is not a JSON array");
  if (m_consumed >= queue.size()) throw Error("The test dialog queue is empty");
  // m_consumed moves on before the entry is checked: with [{"open": "/a"}, {"save": null}], a
  // message call after the open uses up the second entry and fails, and the next call finds the
  // queue empty.
  Json answer = queue[m_consumed++];
  if (answer.is_object() && answer.size() == 1 && answer.contains("error") &&
      answer["error"].is_string())
    throw Error(answer["error"].get<std::string>());
  if (!answer.is_object() || answer.size() != 1 || !answer.contains(std::string(kind)))
    throw Error(fmt::format("The next test dialog answer is not for {}", kind));
  return answer[std::string(kind)];
}

// Each job is named before co_await: g++ 12 destroys a closure temporary
// inside co_await twice.
Task<Json> Dialogs::open(std::string parent, Json args) {
  OpenRequest request = parse_open_request(args);
  if (m_queue_file) {
    // The job holds only a plain pointer to this object, which must therefore outlive the call.
    auto take = [this] { return next_answer("open"); };
    co_return co_await run_blocking(std::move(take));
  }
  // Without a window this throws here, before a pool thread is taken up by the job.
  auto native_dialogs = native();
  auto show = [native_dialogs, parent, request] { return native_dialogs->open(parent, request); };
  co_return co_await run_blocking(std::move(show));
}

Task<Json> Dialogs::save(std::string parent, Json args) {
  SaveRequest request = parse_save_request(args);
  if (m_queue_file) {
    auto take = [this] { return next_answer("save"); };
    co_return co_await run_blocking(std::move(take));
  }
  auto native_dialogs = native();
  auto show = [native_dialogs, parent, request] { return native_dialogs->save(parent, request); };
  co_return co_await run_blocking(std::move(show));
}

Task<Json> Dialogs::message(std::string parent, Json args) {
  MessageRequest request = parse_message_request(args);
  if (m_queue_file) {
    auto take = [this] { return next_answer("message"); };
    co_return co_await run_blocking(std::move(take));
  }
  auto native_dialogs = native();
  // The bool is wrapped because the task's result is Json.
  auto show = [native_dialogs, parent, request] {
    return Json(native_dialogs->message(parent, request));
  };
  co_return co_await run_blocking(std::move(show));
}

}  // namespace quenza
