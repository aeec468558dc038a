#pragma once
#include "util/error.hpp"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The spreadsheet reader (xlsx, ods, xls) and the spreadsheet converter.
// Everything here blocks: run it on the blocking pool.
namespace quenza {

enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// A number that the workbook formats as a date, a time or a duration.
struct SerialDateTime {
  double value = 0;        // days since the workbook's epoch
  bool duration = false;   // elapsed time ([h]:mm:ss) rather than a point in time
  bool is_1904 = false;    // the workbook counts days from 1904
  bool operator==(const SerialDateTime&) const = default;
};

// A date, time or duration that the file itself stores as ISO 8601 text.
struct IsoText {
  std::string text;
  bool operator==(const IsoText&) const = default;
};

using CellValue =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, SerialDateTime, IsoText, CellError>;

// A failure of the reader, with its own text.
class SpreadsheetError : public Error {
 public:
  using Error::Error;
};

// What one sheet read may materialise. A crafted workbook can describe far
// more cells than its size suggests (repeated cells, shared strings used
// over and over), so a read that would pass these bounds fails instead.
struct SheetLimits {
  std::size_t max_rows = 2500;
  std::size_t max_cells = std::size_t{1} << 22;
  std::uint64_t max_text_bytes = 64ull * 1024 * 1024;
  // The text of one cell is cut here: space runs and repeats can make one
  // cell of a small file gigabytes long.
  std::size_t max_cell_bytes = 1024 * 1024;
};

// The used range of a sheet (the bounding box of its non-empty cells), cut to
// its first `max_rows` rows. A row holds its cells from the range's first
// column up to its last non-empty one; `width` is the range's column count.
struct SheetRange {
  std::vector<std::vector<CellValue>> rows;
  std::size_t width = 0;
  std::uint64_t text_bytes = 0;  // bytes of text cells materialised
};

class SpreadsheetReader {
 public:
  virtual ~SpreadsheetReader() = default;
  // Sheet names in workbook order.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // Throws SpreadsheetError when the sheet cannot be read within the limits.
  virtual SheetRange read_sheet(std::size_t index, const SheetLimits& limits) = 0;
};

// Opens a workbook, the format chosen by the lower-cased extension (xlsx,
// ods, xls). Reads at most 25 MiB + 1 byte of the file. Throws
// SpreadsheetError.
std::unique_ptr<SpreadsheetReader> open_spreadsheet(const std::filesystem::path& path);

// The cell as text for the row lines; see the comment at the formatter for
// the serial date-time form.
std::string cell_display(const CellValue& value);

// The spreadsheet head and one section per sheet with readable rows (first
// 20 sheets, first 2500 rows each). Throws quenza::Error: "Failed to open
// spreadsheet <path>: <why>", "No sheets in <path>", "No readable rows in
// <path>".
std::string spreadsheet_to_markdown(const std::filesystem::path& path);

}  // namespace quenza
