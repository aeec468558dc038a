// The record forms that command arguments take, for the argument reader.
#include <vector>

#include "commands/registry.hpp"

namespace quenza {

namespace {

// Short names that keep the rows below readable; Int32 has none and is written out there.
constexpr FieldType FT = FieldType::Text;
constexpr FieldType FB = FieldType::Bool;
constexpr FieldType FN = FieldType::Number;
constexpr FieldType FL = FieldType::TextList;
constexpr FieldType FR = FieldType::RecordList;

// A required member. Its null is not taken as missing: check_record hands it to the type check,
// which refuses it. `record` names the form of a nested record and matters only for the record
// types.
FieldSpec need(std::string_view key, FieldType type, std::string_view record = {}) {
  return FieldSpec{key, type, false, record};
}
// An optional member may be missing or null, but a value must still have the right type: a
// `modelLabel` of null passes, one of 5 is refused.
FieldSpec may(std::string_view key, FieldType type, std::string_view record = {}) {
  return FieldSpec{key, type, true, record};
}

// The field order counts wherever a row ends in two numbers, the least and the greatest length of
// the array form. Values are paired with keys by position there, so a field put in the middle
// would shift the later ones. The count ignores which fields are optional: a JournalMediaSlot
// array of three values is refused, although an object without `title` passes.
std::vector<RecordSpec> build_records() {
  // Rows refer to each other by name, looked up when a value is checked, so their order is free. A
  // name without a row would let any object through whose keys are not repeated.
  return {
      {"Message",
       {need("id", FT), need("conversationId", FT), need("role", FT), need("content", FT),
        need("createdAt", FT), may("modelLabel", FT), may("citations", FR, "RagCitation")}},
      // The sources of an answer as the page received them.
      {"RagCitation",
       {need("source", FT), need("sourcePath", FT), need("heading", FT), need("score", FN), may("startLine", FN),
        may("endLine", FN), may("excerpt", FT)}},
      {"NewProject",
       {need("name", FT), need("type", FT), may("url", FT), may("localPath", FT),
        may("memoryPath", FT), may("orgId", FT)}},
      {"CollabProjectInput",
       {need("projectId", FT), need("contexts", FieldType::RecordList, "CollabContextIn"),
        need("extracts", FieldType::RecordList, "CollabExtractIn")}},
      {"CollabContextIn",
       {need("id", FT), need("name", FT), may("summary", FT), may("confidence", FN)}},
      {"CollabExtractIn",
       {need("id", FT), need("kind", FT), need("title", FT), need("body", FT),
        may("status", FT), may("confidence", FN), may("contextNames", FL)}},
      {"CreateJournalInput",
       {need("projectId", FT), need("title", FT), may("domain", FT), may("notes", FT),
        may("outcome", FT), may("tags", FL), may("mediaPaths", FL),
        may("mediaSlots", FieldType::RecordList, "JournalMediaSlot"), may("strategyId", FT),
        may("expiration", FT), may("tradeWayId", FT), may("entryDate", FT)},
       12, 12},
      {"UpdateJournalInput",
       {need("entryId", FT), may("title", FT), may("domain", FT), may("notes", FT),
        may("outcome", FT), may("tags", FL), may("mediaPaths", FL),
        may("mediaSlots", FieldType::RecordList, "JournalMediaSlot"), may("strategyId", FT),
        may("expiration", FT), may("tradeWayId", FT), may("entryDate", FT)},
       12, 12},
      // A slot also arrives as four to six values: path, role, label, title,
      // then optionally originalName and capturedAt.
      {"JournalMediaSlot",
       {need("path", FT), need("role", FT), need("label", FT), may("title", FT),
        may("originalName", FT), may("capturedAt", FT)},
       4, 6},
      // The strategy form also arrives as a plain array of its eleven values.
      {"UpsertStrategyInput",
       {need("projectId", FT), may("id", FT), need("name", FT), may("domain", FT),
        need("rules", FT), may("slots", FR, "StrategySlot"), may("timezone", FT),
        may("sessions", FR, "SessionWindow"), may("tradeWays", FR, "TradeWay"),
        may("samples", FR, "StrategySample"), may("active", FB)},
       11, 11},
      // The strategy's member records, also read from its `_json` columns.
      {"StrategySlot", {need("role", FT), need("label", FT), need("title", FT)}},
      {"SessionWindow",
       {need("label", FT), need("start", FT), need("end", FT), need("priority", FieldType::Int32)}},
      {"TradeWay", {need("id", FT), need("name", FT), need("rules", FT)}},
      {"StrategySample",
       {need("id", FT), need("wayId", FT), need("role", FT), need("label", FT), may("title", FT),
        need("path", FT), may("note", FT), may("visionSummary", FT), may("originalName", FT)}},
      {"PlaybookAssistInput",
       {need("projectId", FT), may("query", FT), may("tags", FL), may("domain", FT),
        may("log", FB)}},
      {"RealtimeContextTurn", {need("role", FT), need("text", FT)}},
  };
}

}  // namespace

// The match is exact and case-sensitive. Null means that no form has this name, which the checks
// treat as having no members to look at.
const RecordSpec* find_record(std::string_view name) {
  // Built once, on the first call, and not changed afterwards, so the returned pointers stay good
  // and concurrent readers need no lock.
  static const std::vector<RecordSpec> records = build_records();
  for (const RecordSpec& r : records)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace quenza
