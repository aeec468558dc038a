#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/dispatch.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

class App;

enum class ArgType { Text, Bool, Int, Uint, TextList, TurnList, Record, RecordList };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
  // For Record and RecordList: the record type's name, e.g. "Message".
  std::string_view record = {};
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
};

// Members of a record argument. Number is any JSON number; Int32 a JSON
// integer (no fraction, no exponent) in the signed 32-bit range; Array any
// array; RecordList an array of the named record.
enum class FieldType { Text, Bool, Number, Int32, TextList, Array, Record, RecordList };

struct FieldSpec {
  std::string_view key;
  FieldType type;
  bool optional = false;
  std::string_view record = {};
};

struct RecordSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;
  // Also read from a JSON array of `array_min` to `array_max` values in
  // field order (no array form when `array_max` is 0).
  std::size_t array_min = 0;
  std::size_t array_max = 0;
};

// The form of a record argument type, or nullptr for an unknown name (such a
// record is then only required to be a JSON object).
const RecordSpec* find_record(std::string_view name);

// Reads one value as the named record under the argument reader's rules
// (required members present with their JSON type, optional ones missing,
// null or of their type, unknown ones ignored, a key given twice refused,
// the array form where the record has one): the reader's message without
// any prefix ("missing field `path`", "duplicate field `title`", ...), or
// nullopt when it reads. Also used for records kept in `_json` columns.
std::optional<std::string> check_record_value(const Json& value, std::string_view record);

// The record as an object: array forms, nested ones included, turned into
// objects. Call after check_record_value accepted the value.
Json record_object(const Json& value, std::string_view record);

// The arguments of one call, already checked against the command table.
// Accessors read by key; an optional argument that was missing or null is
// absent (std::nullopt / nullptr). Tests may build Args straight from JSON.
class Args {
 public:
  Args() : m_object(Json::object()) {}
  explicit Args(Json object) : m_object(std::move(object)) {}

  const Json& raw() const { return m_object; }

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::optional<std::int64_t> opt_int64(std::string_view key) const;
  std::uint64_t uint64(std::string_view key) const;
  std::optional<std::uint64_t> opt_uint64(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  // [[role, content], ...]
  std::vector<std::pair<std::string, std::string>> turns(std::string_view key) const;
  std::optional<std::vector<std::pair<std::string, std::string>>> opt_turns(
      std::string_view key) const;
  const Json& record(std::string_view key) const;
  const Json* opt_record(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Json m_object;
};

// A command handler. Failures throw quenza::Error with the exact text.
using Handler = std::function<Task<Json>(App&, const Args&)>;

// One command as its module declares it. A command whose module is not built
// yet has no handler; calling it answers "Command <name> not found".
struct CommandDef {
  std::string_view name;
  std::vector<ArgSpec> args;
  Handler handler;
};
using CommandList = std::vector<CommandDef>;

// Argument descriptors for the modules' command lists.
namespace arg {
inline ArgSpec text(std::string_view key) { return {key, ArgType::Text}; }
inline ArgSpec opt_text(std::string_view key) { return {key, ArgType::Text, true}; }
inline ArgSpec boolean(std::string_view key) { return {key, ArgType::Bool}; }
inline ArgSpec opt_bool(std::string_view key) { return {key, ArgType::Bool, true}; }
inline ArgSpec opt_int(std::string_view key) { return {key, ArgType::Int, true}; }
inline ArgSpec opt_uint(std::string_view key) { return {key, ArgType::Uint, true}; }
inline ArgSpec text_list(std::string_view key) { return {key, ArgType::TextList}; }
inline ArgSpec opt_text_list(std::string_view key) { return {key, ArgType::TextList, true}; }
inline ArgSpec opt_turns(std::string_view key) { return {key, ArgType::TurnList, true}; }
inline ArgSpec record(std::string_view key, std::string_view name) {
  return {key, ArgType::Record, false, name};
}
inline ArgSpec record_list(std::string_view key, std::string_view name) {
  return {key, ArgType::RecordList, false, name};
}
}  // namespace arg

// The contract order of the command names (the dispatcher's and the page's).
const std::vector<std::string_view>& command_order();

// The command table joined from the modules' lists in contract order, with
// each command's handler. A name missing from every list, listed twice or not
// in the contract order is a programming error and aborts.
class Dispatcher {
 public:
  explicit Dispatcher(const std::vector<CommandList>& lists);

  const std::vector<CommandSpec>& table() const { return m_table; }
  const CommandSpec* find(std::string_view name) const;
  // True when the name is in the table and has a handler.
  bool dispatchable(std::string_view name) const;

  // Runs one call to completion: "Command <name> not found" for an unknown
  // or unbuilt name, the argument text for bad arguments, else the handler's
  // result or error text. Never throws.
  Task<CallOutcome> call(App& app, std::string name, Json args) const;

 private:
  std::vector<CommandSpec> m_table;
  std::vector<Handler> m_handlers;
  std::unordered_map<std::string_view, std::size_t> m_index;
};

// Makes the process's dispatcher from the modules' lists. Called once at
// start-up (and by the test main) before anything is dispatched; later calls
// are ignored.
void install_commands(const std::vector<CommandList>& lists);

// The process's dispatcher; aborts when install_commands has not run.
const Dispatcher& dispatcher();

// Shorthands for the process's dispatcher.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Checks the call's arguments in table order; the rejection text of the first
// failing one ("invalid args `key` for command `name`: ...").
std::optional<std::string> check_args(const CommandSpec& spec, const Json& args);

// The argument object a handler sees: record arguments given in array form
// are turned into objects. Call after check_args accepted `args`.
Json normalize_args(const CommandSpec& spec, Json args);

// The table as JSON, for the page's contract test:
// [{"name": ..., "args": [{"key": ..., "type": ..., "optional": ...}]}], with
// the type "text", "bool", "int", "uint", "[text]", "[[text,text]]", a record
// name, or a record name in brackets for a list of records.
Json command_table_json();

// The process's dispatcher's call (a `Dispatch` for the bridge).
Task<CallOutcome> call_command(App& app, std::string name, Json args);

}  // namespace quenza
