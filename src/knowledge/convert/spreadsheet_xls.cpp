/*
 * Reads xls workbooks through one freexl handle that stays open for the reader's lifetime. Opening
 * checks the file size and collects the sheet names; read_sheet makes one worksheet the active
 * one, walks its grid cell by cell, converts each value and passes the non-empty ones to a
 * RangeBuilder. The active worksheet is state inside the shared handle, so reads of two sheets
 * through one reader must not overlap.
 */
#include <sys/stat.h>

#include <freexl.h>

#include <fmt/format.h>

#include "knowledge/file_safety.hpp"
#include "knowledge/convert/spreadsheet_parts.hpp"

// xls through freexl. Known gaps of the library: it hands dates over as text
// ("YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS", "HH:MM:SS", read here as date text),
// delivers booleans as numbers and error cells as empty cells, and reads the
// file by path itself (the size is checked first).
namespace quenza::sheet {

namespace {

std::string freexl_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "not an Excel 97-2003 workbook";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR: return "the file is truncated or not an Excel 97-2003 workbook";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream in the file";
    case FREEXL_CRAFTED_FILE: return "the file is corrupt or crafted";
    default: return fmt::format("unreadable workbook (freexl error {})", code);
  }
}

class XlsReader : public SpreadsheetReader {
 public:
  explicit XlsReader(const std::filesystem::path& path) {
    struct stat st {};
    // If stat itself fails, the size test is passed over and the error is left to freexl_open.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kOtherKindCap) {
      throw SpreadsheetError(fmt::format("file too large (max {} MB)", kOtherKindCap / (1024 * 1024)));
    }
    int rc = freexl_open(path.c_str(), &m_handle);
    if (rc != FREEXL_OK) {
      // The destructor does not run when a constructor throws, so the handle has to be released
      // here.
      close();
      throw SpreadsheetError(freexl_text(rc));
    }
    unsigned int count = 0;
    if (freexl_get_info(m_handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
    for (unsigned short i = 0; i < count; ++i) {
      const char* name = nullptr;
      // A sheet whose name cannot be read gets an empty one, which keeps positions in m_names
      // equal to the worksheet indexes.
      m_names.emplace_back(freexl_get_worksheet_name(m_handle, i, &name) == FREEXL_OK && name ? name : "");
    }
  }
  ~XlsReader() override { close(); }

  const std::vector<std::string>& sheet_names() const override { return m_names; }

  SheetRange read_sheet(std::size_t index, const SheetLimits& limits) override {
    // This must come first: the dimension and cell calls below take no sheet index and work on the
    // active worksheet.
    int rc = freexl_select_active_worksheet(m_handle, static_cast<unsigned short>(index));
    if (rc != FREEXL_OK) throw SpreadsheetError(freexl_text(rc));
    unsigned int rows = 0;
    unsigned short cols = 0;
    rc = freexl_worksheet_dimensions(m_handle, &rows, &cols);
    if (rc != FREEXL_OK) throw SpreadsheetError(freexl_text(rc));
    RangeBuilder builder(limits);
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell{};
        if (freexl_get_cell_value(m_handle, r, c, &cell) != FREEXL_OK) continue;
        CellValue value = convert(cell);
        // An empty cell passed on would widen the used range and count against the limits.
        if (std::holds_alternative<std::monostate>(value)) continue;
        builder.add(r, c, value);
      }
    }
    return builder.finish();
  }

 private:
  static CellValue convert(const FreeXL_CellValue& cell) {
    switch (cell.type) {
      case FREEXL_CELL_INT: return static_cast<std::int64_t>(cell.value.int_value);
      case FREEXL_CELL_DOUBLE: return cell.value.double_value;
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT:
        // Empty text becomes an empty cell; other text is copied into a string that the value
        // owns.
        if (!cell.value.text_value || !*cell.value.text_value) return {};
        return std::string(cell.value.text_value);
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME:
        if (!cell.value.text_value) return {};
        return IsoText{cell.value.text_value};
      default: return {};
    }
  }

  void close() {
    if (m_handle) freexl_close(m_handle);
    // Cleared so that a second call does nothing.
    m_handle = nullptr;
  }

  const void* m_handle = nullptr;
  std::vector<std::string> m_names;
};

}  // namespace

std::unique_ptr<SpreadsheetReader> open_xls(const std::filesystem::path& path) {
  return std::make_unique<XlsReader>(path);
}

}  // namespace quenza::sheet
