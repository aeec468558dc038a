/*
 * Checks a command's JSON arguments against their declared forms and runs its handler. A call
 * looks the name up, turns null arguments into an empty object, checks arguments and record
 * members, refuses paths that hold a NUL, brings records sent as arrays into object form and only
 * then awaits the handler. The first failure ends the call with its text. The typed accessors and
 * the record conversion rely on those checks and do not repeat them. install_commands must have
 * run before the first dispatch.
 */
#include "commands/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace quenza {

namespace {

// ---- mismatch descriptions, in the words of a typed JSON reader ----------

std::string describe(const Json& v) {
  // Arrays and objects are named by kind only, so their contents do not end up in the error text.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", dump_json(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

using Check = std::optional<std::string>;

// As in the other checks here, nullopt means that the value passes and a string is the reason why
// it does not.
Check check_text(const Json& v) {
  if (v.is_string()) return std::nullopt;
  return invalid_type(v, "a string");
}

Check check_text_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const Json& e : v)
    if (auto err = check_text(e)) return err;
  return std::nullopt;
}

// [["hi","hello"]] passes; [["hi"]] fails with "invalid length 1, expected a tuple of size 2".
// Args::opt_turns counts on both places being there.
Check check_turns(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const Json& pair : v) {
    if (!pair.is_array()) return invalid_type(pair, "a tuple of size 2");
    if (pair.size() != 2)
      return fmt::format("invalid length {}, expected a tuple of size 2", pair.size());
    for (const Json& e : pair)
      if (auto err = check_text(e)) return err;
  }
  return std::nullopt;
}

Check check_int(const Json& v) {
  // is_number_integer is true for unsigned values too, so these are told apart first. Signed ones
  // fit as they are; an unsigned one fits up to 9223372036854775807. A float such as 5.0 is
  // refused as a wrong type.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return fmt::format("invalid value: integer `{}`, expected i64", v.dump());
  }
  return invalid_type(v, "i64");
}

Check check_uint(const Json& v) {
  if (v.is_number_unsigned()) return std::nullopt;
  if (v.is_number_integer()) {
    // A signed value that is not negative still passes: JSON built in code, unlike parsed text,
    // can hold 5 as signed.
    if (v.get<std::int64_t>() >= 0) return std::nullopt;
    return fmt::format("invalid value: integer `{}`, expected u64", v.dump());
  }
  return invalid_type(v, "u64");
}

Check check_int32(const Json& v) {
  // The bounds are compared at 64 bits, before anything is narrowed, so 2147483648 is refused
  // instead of turning negative.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    return fmt::format("invalid value: integer `{}`, expected i32", v.dump());
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return fmt::format("invalid value: integer `{}`, expected i32", v.dump());
  }
  return invalid_type(v, "i32");
}

// Pairs values with field keys by position: the JournalMediaSlot array
// ["a.png","chart","H1","Entry"] becomes an object with path, role, label and title. Fields beyond
// the last value stay absent, and values beyond the last field are dropped, so the length has to
// be checked before.
Json record_from_array(const RecordSpec& spec, const Json& values) {
  Json object = Json::object();
  for (std::size_t i = 0; i < values.size() && i < spec.fields.size(); ++i)
    object[std::string(spec.fields[i].key)] = values[i];
  return object;
}

// The same, taking the values over: an upload's tens of MB are not copied.
// The members' vector is sized first: a growing one copies its members,
// whose keys are const.
Json record_from_array(const RecordSpec& spec, Json&& values) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(std::min(values.size(), spec.fields.size()));
  for (std::size_t i = 0; i < values.size() && i < spec.fields.size(); ++i)
    object[std::string(spec.fields[i].key)] = std::move(values[i]);
  return object;
}

// Declared ahead because check_field and check_record call each other to follow records nested in
// records.
Check check_record(const Json& v, std::string_view name);

Check check_field(const FieldSpec& f, const Json& v) {
  switch (f.type) {
    case FieldType::Text: return check_text(v);
    case FieldType::Bool: return v.is_boolean() ? Check{} : invalid_type(v, "a boolean");
    // Integers count as numbers too, so a score of 1 passes like 1.0.
    case FieldType::Number: return v.is_number() ? Check{} : invalid_type(v, "f64");
    case FieldType::Int32: return check_int32(v);
    case FieldType::TextList: return check_text_list(v);
    case FieldType::Array: return v.is_array() ? Check{} : invalid_type(v, "a sequence");
    case FieldType::Record: return check_record(v, f.record);
    case FieldType::RecordList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const Json& e : v)
        if (auto err = check_record(e, f.record)) return err;
      return std::nullopt;
  }
  return std::nullopt;
}

// A key given twice anywhere below a record's object is refused where it is
// met, before anything else is checked (the body and column parses leave a
// marker in its place).
Check check_duplicates(const Json& v) {
  // Looks at the object's direct members, whether the record declares them or not; a nested record
  // gets its turn when check_record reaches it.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_duplicate_marker(it.value())) return fmt::format("duplicate field `{}`", it.key());
    }
  }
  return std::nullopt;
}

// A record: required members present with the right types, optional members
// missing, null or of the right type, unknown members ignored.
Check check_record(const Json& v, std::string_view name) {
  const RecordSpec* spec = find_record(name);
  std::string expected = fmt::format("struct {}", name);
  // Only a record with array bounds may come as an array; for others it falls through to the type
  // error below. The length is tested first because the conversion would drop surplus values
  // silently. The second pass gets an object, so the recursion does not come back here.
  if (spec && spec->array_max > 0 && v.is_array()) {
    if (v.size() > spec->array_max)
      return fmt::format("invalid length {}, expected fewer elements in array", v.size());
    if (v.size() < spec->array_min)
      return fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                         spec->fields.size());
    return check_record(record_from_array(*spec, v), name);
  }
  if (!v.is_object()) return invalid_type(v, expected);
  if (auto err = check_duplicates(v)) return err;
  // With no form under this name, being an object without repeated keys is enough.
  if (!spec) return std::nullopt;
  for (const FieldSpec& f : spec->fields) {
    auto it = v.find(f.key);
    // Null stands for missing only in an optional member. A required one goes on to check_field,
    // so a null `name` is reported as "invalid type: null, expected a string", not as a missing
    // field.
    if (it == v.end() || (f.optional && it->is_null())) {
      if (f.optional) continue;
      return fmt::format("missing field `{}`", f.key);
    }
    if (auto err = check_field(f, *it)) return err;
  }
  return std::nullopt;
}

// Takes the value over, so that the values inside are moved, not copied.
Json to_record_object(Json v, std::string_view name) {
  const RecordSpec* spec = find_record(name);
  if (!spec) return v;
  // Only a record with array bounds is rebuilt from an array; otherwise the value passes through
  // whole. `v` is spent either way.
  Json object = spec->array_max > 0 && v.is_array() ? record_from_array(*spec, std::move(v)) : std::move(v);
  // A value of the wrong shape is handed back unchanged: this function reports nothing, refusing
  // is up to check_record.
  if (!object.is_object()) return object;
  for (const FieldSpec& f : spec->fields) {
    auto it = object.find(f.key);
    if (it == object.end() || it->is_null()) continue;
    if (f.type == FieldType::Record) {
      *it = to_record_object(std::move(*it), f.record);
    } else if (f.type == FieldType::RecordList && it->is_array()) {
      // Converted one by one, since a single list may mix records sent as objects and as arrays.
      for (Json& e : *it) e = to_record_object(std::move(e), f.record);
    }
  }
  return object;
}

Check check_arg(const ArgSpec& a, const Json& v) {
  switch (a.type) {
    case ArgType::Text: return check_text(v);
    case ArgType::Bool: return v.is_boolean() ? Check{} : invalid_type(v, "a boolean");
    case ArgType::Int: return check_int(v);
    case ArgType::Uint: return check_uint(v);
    case ArgType::TextList: return check_text_list(v);
    case ArgType::TurnList: return check_turns(v);
    case ArgType::Record: return check_record(v, a.record);
    case ArgType::RecordList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const Json& e : v)
        if (auto err = check_record(e, a.record)) return err;
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- the installed dispatcher ----------------------------------------------

std::mutex g_install_mutex;
// Written once under the mutex before anything is dispatched, then only read.
std::atomic<const Dispatcher*> g_dispatcher{nullptr};

// A command table that contradicts itself cannot be served in part, so the process logs the
// command's name and ends.
[[noreturn]] void fail_install(std::string_view what, std::string_view name) {
  spdlog::critical("command lists: `{}` {}", name, what);
  std::abort();
}

// Only the list of records needs text made on the spot. It is kept in the caller's buffer, so the
// returned view holds until that buffer is used again.
std::string_view type_name(const ArgSpec& a, std::string& buffer) {
  switch (a.type) {
    case ArgType::Text: return "text";
    case ArgType::Bool: return "bool";
    case ArgType::Int: return "int";
    case ArgType::Uint: return "uint";
    case ArgType::TextList: return "[text]";
    case ArgType::TurnList: return "[[text,text]]";
    case ArgType::Record: return a.record;
    case ArgType::RecordList: buffer = fmt::format("[{}]", a.record); return buffer;
  }
  return "";
}

}  // namespace

// ---- Args ------------------------------------------------------------------

const Json* Args::find(std::string_view key) const {
  auto it = m_object.find(key);
  // A null argument reads as a missing one, so the opt_ accessors give nothing for both and the
  // required ones throw.
  if (it == m_object.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {
[[noreturn]] void missing(std::string_view key) {
  throw Error(fmt::format("argument `{}` is missing", key));
}
}  // namespace

// The required accessors are the optional ones plus a throw; `missing` does not return, so no path
// runs off the end without a value.
std::string Args::text(std::string_view key) const {
  if (auto v = opt_text(key)) return *v;
  missing(key);
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  // The conversion throws on a value of another type. check_args has matched the type by then,
  // provided the handler asks for the key as it was declared.
  return v->get<std::string>();
}
bool Args::boolean(std::string_view key) const {
  if (auto v = opt_bool(key)) return *v;
  missing(key);
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  return v->get<bool>();
}
std::int64_t Args::int64(std::string_view key) const {
  if (auto v = opt_int64(key)) return *v;
  missing(key);
}
std::optional<std::int64_t> Args::opt_int64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  return v->get<std::int64_t>();
}
std::uint64_t Args::uint64(std::string_view key) const {
  if (auto v = opt_uint64(key)) return *v;
  missing(key);
}
std::optional<std::uint64_t> Args::opt_uint64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  return v->get<std::uint64_t>();
}
std::vector<std::string> Args::text_list(std::string_view key) const {
  if (auto v = opt_text_list(key)) return std::move(*v);
  missing(key);
}
std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  return v->get<std::vector<std::string>>();
}
std::vector<std::pair<std::string, std::string>> Args::turns(std::string_view key) const {
  if (auto v = opt_turns(key)) return std::move(*v);
  missing(key);
}
std::optional<std::vector<std::pair<std::string, std::string>>> Args::opt_turns(
    std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v->size());
  for (const Json& pair : *v) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}
// The reference points into the arguments held here, so it must not be kept longer than this Args.
const Json& Args::record(std::string_view key) const {
  if (const Json* v = opt_record(key)) return *v;
  missing(key);
}
const Json* Args::opt_record(std::string_view key) const { return find(key); }

// ---- table and dispatch ----------------------------------------------------

Dispatcher::Dispatcher(const std::vector<CommandList>& lists) {
  // Commands still waiting for their place in the table. Each one is taken out when the order
  // names it, so what remains at the end is unknown to the order. A name that the order gives
  // twice fails as well, because its definition is gone the second time.
  std::unordered_map<std::string_view, const CommandDef*> defs;
  for (const CommandList& list : lists)
    for (const CommandDef& def : list)
      if (!defs.emplace(def.name, &def).second) fail_install("is listed twice", def.name);
  for (std::string_view name : command_order()) {
    auto it = defs.find(name);
    if (it == defs.end()) fail_install("has no module that lists it", name);
    // The size before the push is the new row's position. Table and handlers grow together, so one
    // index serves both; a push to only one of them would pair commands with the wrong handlers.
    m_index.emplace(name, m_table.size());
    m_table.push_back(CommandSpec{name, it->second->args});
    m_handlers.push_back(it->second->handler);
    defs.erase(it);
  }
  if (!defs.empty()) fail_install("is not a command of the contract order", defs.begin()->first);
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  auto it = m_index.find(name);
  return it == m_index.end() ? nullptr : &m_table[it->second];
}

// A command can be listed with an empty handler: `find` still returns its row, but `call` answers
// that it was not found.
bool Dispatcher::dispatchable(std::string_view name) const {
  auto it = m_index.find(name);
  return it != m_index.end() && m_handlers[it->second] != nullptr;
}

void install_commands(const std::vector<CommandList>& lists) {
  std::lock_guard lock(g_install_mutex);
  // The first installation wins and later calls change nothing, so references already handed out
  // stay good.
  if (g_dispatcher.load()) return;
  // The release pairs with the acquire in dispatcher(): a thread that sees the pointer also sees
  // the finished table. The object is not deleted, which lets command_table and find_command hand
  // out references into it.
  g_dispatcher.store(new Dispatcher(lists), std::memory_order_release);
}

const Dispatcher& dispatcher() {
  const Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (!d) {
    spdlog::critical("a command was dispatched before install_commands");
    std::abort();
  }
  return *d;
}

const std::vector<CommandSpec>& command_table() { return dispatcher().table(); }
const CommandSpec* find_command(std::string_view name) { return dispatcher().find(name); }

std::optional<std::string> check_args(const CommandSpec& spec, const Json& args) {
  for (const ArgSpec& a : spec.args) {
    // Arguments that are no object count as having no keys: the first required key is reported
    // missing, and a command with optional ones only passes.
    auto it = args.is_object() ? args.find(a.key) : args.end();
    std::optional<std::string> reason;
    if (it == args.end()) {
      if (a.optional) continue;
      reason = fmt::format("command {} missing required key {}", spec.name, a.key);
    } else if (a.optional && it->is_null()) {
      continue;
    } else {
      reason = check_arg(a, *it);
    }
    if (reason)
      return fmt::format("invalid args `{}` for command `{}`: {}", a.key, spec.name, *reason);
  }
  return std::nullopt;
}

namespace {

// The page names file-system paths in arguments and record members whose
// names end in "path", "paths" or "folder" (relativePath, sourcePaths,
// choiceFolder, ...), and the knowledge repository's folderPrefix.
bool names_a_path(std::string_view key) {
  // Lower-cased so that the capital inside "relativePath" or "choiceFolder" does not matter. Only
  // A to Z change, independent of the locale.
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view k = lower;
  return k.ends_with("path") || k.ends_with("paths") || k.ends_with("folder") || k == "folderprefix";
}

// Goes into arrays because a text list such as `mediaPaths` holds several paths; one bad element
// is enough.
bool holds_nul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array())
    for (const Json& e : v)
      if (holds_nul(e)) return true;
  return false;
}

// Where an argument or a record member can hold a path.
enum class Holds { Text, Record, Records, Other };

Holds holds_of(ArgType t) {
  // Lists of texts go with single texts, as holds_nul handles both. Lists of turns fall under
  // Other and are not searched.
  if (t == ArgType::Text || t == ArgType::TextList) return Holds::Text;
  if (t == ArgType::Record) return Holds::Record;
  return t == ArgType::RecordList ? Holds::Records : Holds::Other;
}

Holds holds_of(FieldType t) {
  if (t == FieldType::Text || t == FieldType::TextList) return Holds::Text;
  if (t == FieldType::Record) return Holds::Record;
  return t == FieldType::RecordList ? Holds::Records : Holds::Other;
}

bool record_has_nul_path(const Json& v, std::string_view name);

// The key decides only for texts. Records are searched whatever their key is: `mediaSlots` does
// not name a path, but the `path` inside each slot does.
bool member_has_nul_path(std::string_view key, Holds holds, std::string_view record, const Json& v) {
  switch (holds) {
    case Holds::Text: return names_a_path(key) && holds_nul(v);
    case Holds::Record: return record_has_nul_path(v, record);
    case Holds::Records:
      if (v.is_array())
        for (const Json& e : v)
          if (record_has_nul_path(e, record)) return true;
      return false;
    case Holds::Other: return false;
  }
  return false;
}

bool record_has_nul_path(const Json& v, std::string_view name) {
  const RecordSpec* spec = find_record(name);
  if (!spec || (!v.is_object() && !v.is_array())) return false;
  // Looked at in place: a copy of an upload's record would cost its size.
  Json converted;
  // An object is read where it is. Only the array form has to be converted, since its members have
  // no names to judge by until they are paired with the fields.
  const Json* object = &v;
  if (v.is_array()) {
    converted = record_from_array(*spec, v);
    object = &converted;
  }
  for (const FieldSpec& f : spec->fields) {
    auto it = object->find(f.key);
    if (it != object->end() && member_has_nul_path(f.key, holds_of(f.type), f.record, *it)) return true;
  }
  return false;
}

// The operating system reads a path only up to a NUL, so "a.md\0x" would
// name a.md: such a path never reaches a handler.
bool has_nul_path(const CommandSpec& spec, const Json& args) {
  for (const ArgSpec& a : spec.args) {
    auto it = args.find(a.key);
    if (it != args.end() && !it->is_null() && member_has_nul_path(a.key, holds_of(a.type), a.record, *it))
      return true;
  }
  return false;
}

}  // namespace

// Gives handlers one shape to read: a record sent as an array arrives as an object with named
// members. Other arguments and nulls stay as they are. It expects checked arguments and reports
// nothing itself.
Json normalize_args(const CommandSpec& spec, Json args) {
  for (const ArgSpec& a : spec.args) {
    auto it = args.find(a.key);
    if (it == args.end() || it->is_null()) continue;
    if (a.type == ArgType::Record) {
      *it = to_record_object(std::move(*it), a.record);
    } else if (a.type == ArgType::RecordList && it->is_array()) {
      for (Json& e : *it) e = to_record_object(std::move(e), a.record);
    }
  }
  return args;
}

std::optional<std::string> check_record_value(const Json& value, std::string_view record) {
  return check_record(value, record);
}

// Works on a copy, so the caller's value stays whole. It does not check, so check_record_value
// should come first where the shape is in doubt.
Json record_object(const Json& value, std::string_view record) {
  return to_record_object(value, record);
}

Json command_table_json() {
  Json out = Json::array();
  // Shared by the rows: each type name is copied into the JSON before the next one overwrites it.
  std::string buffer;
  for (const CommandSpec& c : command_table()) {
    Json args = Json::array();
    for (const ArgSpec& a : c.args)
      args.push_back(Json{{"key", a.key}, {"type", type_name(a, buffer)}, {"optional", a.optional}});
    out.push_back(Json{{"name", c.name}, {"args", std::move(args)}});
  }
  return out;
}

namespace {

// The handler's answer to the checked arguments; any failure of either goes
// to the caller, which returns its text ("unknown error" for one without).
Task<Json> run_handler(App& app, const Handler& handler, const CommandSpec& spec, Json args) {
  // Lives in this coroutine's frame, so what the handler reads by reference from it lasts until
  // the handler has finished.
  const Args checked(normalize_args(spec, std::move(args)));
  co_return co_await handler(app, checked);
}

}  // namespace

Task<CallOutcome> call_command(App& app, std::string name, Json args) {
  co_return co_await dispatcher().call(app, std::move(name), std::move(args));
}

Task<CallOutcome> Dispatcher::call(App& app, std::string name, Json args) const {
  CallOutcome out;
  const CommandSpec* spec = find(name);
  auto it = m_index.find(name);
  // A copy in this coroutine's frame: run_handler takes it by reference and needs it until the
  // await below is over.
  Handler handler = it == m_index.end() ? nullptr : m_handlers[it->second];
  if (!handler) {
    out.error = fmt::format("Command {} not found", name);
    co_return out;
  }
  // Lets a command without required arguments be called with null instead of an empty object.
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    out.error = fmt::format("invalid args for command `{}`: {}", name, invalid_type(args, "a map"));
    co_return out;
  }
  if (auto err = check_args(*spec, args)) {
    out.error = std::move(*err);
    co_return out;
  }
  // Comes after check_args, which has settled the types, and before the arguments are moved into
  // run_handler. Records may still be in array form here, which record_has_nul_path allows for.
  if (has_nul_path(*spec, args)) {
    out.error = "Path not allowed";
    co_return out;
  }
  auto running = run_handler(app, handler, *spec, std::move(args));
  // `attempt` hands a failure back as a value, so a throw from the handler or from reading its
  // arguments becomes the text in `out.error`. `ok` is set on the success path only.
  Expected<Json> answer = co_await attempt(std::move(running));
  if (answer) {
    out.value = std::move(*answer);
    out.ok = true;
  } else {
    out.error = answer.error().what();
  }
  co_return out;
}

}  // namespace quenza
