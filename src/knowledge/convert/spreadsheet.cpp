#include "knowledge/convert/spreadsheet.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "knowledge/convert/markdown_out.hpp"
#include "knowledge/convert/text.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/convert/convert.hpp"
#include "knowledge/convert/spreadsheet_parts.hpp"
#include "util/child_call.hpp"
#include "util/error.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSheetLimit = 20;
constexpr std::size_t kRowLimit = 2500;
// Text materialised over the whole workbook: 20 sheets cannot each spend the
// per-sheet budget.
constexpr std::uint64_t kWorkbookTextBudget = 128ull * 1024 * 1024;

// Shortest round-trip decimal, never in exponent form.
std::string fixed_shortest(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return fmt::format("{}", static_cast<std::int64_t>(value));  // -0.0 becomes 0
  }
  return fixed_shortest(value);
}

// Serial date-times keep the workbook's own number and say how to read it:
//   ExcelDateTime { value: 45352.5, datetime_type: DateTime, is_1904: false }
// `value` is the serial day count in the shortest round-trip fixed notation
// with at least one decimal digit (45352 is written 45352.0); `datetime_type`
// is DateTime for a date or time of day and TimeDelta for a duration
// formatted as elapsed time ([h]:mm:ss); `is_1904` is the workbook's 1904
// flag (days counted from 1904-01-01 instead of 1899-12-30).
std::string serial_text(const SerialDateTime& dt) {
  std::string value = std::isfinite(dt.value) ? fixed_shortest(dt.value) : number_text(dt.value);
  if (std::isfinite(dt.value) && value.find('.') == std::string::npos) value += ".0";
  return fmt::format("ExcelDateTime {{ value: {}, datetime_type: {}, is_1904: {} }}", value,
                     dt.duration ? "TimeDelta" : "DateTime", dt.is_1904 ? "true" : "false");
}

std::string_view error_name(CellError kind) {
  switch (kind) {
    case CellError::Div0: return "Div0";
    case CellError::NA: return "NA";
    case CellError::Name: return "Name";
    case CellError::Null: return "Null";
    case CellError::Num: return "Num";
    case CellError::Ref: return "Ref";
    case CellError::Value: return "Value";
    case CellError::GettingData: return "GettingData";
  }
  return "Value";
}

struct Display {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
  std::string operator()(double v) const { return number_text(v); }
  std::string operator()(const std::string& v) const { return std::string(text::trim(v)); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const SerialDateTime& v) const { return serial_text(v); }
  std::string operator()(const IsoText& v) const { return v.text; }
  std::string operator()(CellError v) const { return fmt::format("ERR:{}", error_name(v)); }
};

// The rows with a non-blank cell text; the first is padded to the range's
// width so that every column of the range gets a name.
std::vector<std::vector<std::string>> readable_rows(const SheetRange& range) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t r = 0; r < range.rows.size() && r < kRowLimit; ++r) {
    std::vector<std::string> texts;
    bool any = false;
    for (const CellValue& cell : range.rows[r]) {
      texts.push_back(cell_display(cell));
      any = any || !texts.back().empty();
    }
    if (any) rows.push_back(std::move(texts));
  }
  if (!rows.empty() && rows[0].size() < range.width) rows[0].resize(range.width);
  return rows;
}

}  // namespace

std::string cell_display(const CellValue& value) { return std::visit(Display{}, value); }

std::unique_ptr<SpreadsheetReader> open_spreadsheet(const fs::path& path) {
  std::string ext = ext_of(path).value_or("");
  if (ext == "xlsx") return sheet::open_xlsx(path);
  if (ext == "ods") return sheet::open_ods(path);
  if (ext == "xls") return sheet::open_xls(path);
  throw SpreadsheetError(fmt::format("unsupported spreadsheet format .{}", ext));
}

namespace {

std::string workbook_to_markdown(const fs::path& path) {
  std::string shown = path_text(path);
  std::unique_ptr<SpreadsheetReader> reader;
  try {
    reader = open_spreadsheet(path);
  } catch (const SpreadsheetError& e) {
    throw Error(fmt::format("Failed to open spreadsheet {}: {}", shown, e.what()));
  }
  const std::vector<std::string>& names = reader->sheet_names();
  if (names.empty()) throw Error(fmt::format("No sheets in {}", shown));
  convert::MarkdownOut out(shown);
  out.format("# {}\n\n> Imported from spreadsheet: `{}`\n\n", convert::source_title(path, "Spreadsheet"),
             convert::source_name(path, "file.xlsx"));
  std::uint64_t budget = kWorkbookTextBudget;
  bool wrote = false;
  for (std::size_t p = 0; p < names.size() && p < kSheetLimit; ++p) {
    SheetLimits limits;
    limits.max_rows = kRowLimit;
    limits.max_text_bytes = std::min(limits.max_text_bytes, budget);
    SheetRange range;
    try {
      range = reader->read_sheet(p, limits);
    } catch (const SpreadsheetError& e) {
      // An unreadable sheet is skipped without a message in the document.
      log::get("quenza_lib")->debug("Sheet {} of {} skipped: {}", p + 1, shown, e.what());
      continue;
    }
    budget -= std::min(budget, range.text_bytes);
    std::vector<std::vector<std::string>> rows = readable_rows(range);
    if (rows.empty()) continue;
    // The rule follows the sheet's position, not what was written before.
    if (p != 0) out.append("\n---\n\n");
    rows_to_markdown_sections(out, names[p], rows);
    wrote = true;
  }
  if (!wrote) throw Error(fmt::format("No readable rows in {}", shown));
  return out.take();
}

// Far more than a 25 MB workbook needs; a reader that hangs is ended.
constexpr std::chrono::minutes kXlsReadLimit{2};

std::string xls_in_child(const std::string& path) { return workbook_to_markdown(fs::path(path)); }
const ChildTaskName kXlsTask{"xls-to-markdown", xls_in_child};

}  // namespace

std::string spreadsheet_to_markdown(const fs::path& path) {
  if (ext_of(path).value_or("") != "xls") return workbook_to_markdown(path);
  // The xls library has read out of bounds on crafted workbooks: it runs in a
  // child process, so that such a file fails alone instead of ending the app.
  ChildOutcome outcome = run_child_task("xls-to-markdown", path.string(), kXlsReadLimit);
  if (outcome.ok) return std::move(outcome.bytes);
  if (outcome.out_of_memory) throw std::bad_alloc();
  if (!outcome.error.empty()) throw Error(std::move(outcome.error));
  throw Error(fmt::format("Failed to open spreadsheet {}: {}", path_text(path),
                          outcome.timed_out ? "the xls reader did not finish in time"
                                            : "the xls reader stopped on this file (it may be damaged)"));
}

}  // namespace quenza
