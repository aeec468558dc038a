#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/convert/spreadsheet.hpp"

// Pieces shared by the three spreadsheet back ends.
namespace quenza::sheet {

// Collects the non-empty cells of one sheet and turns them into its used
// range: only rows inside the first `max_rows` of the range are kept, and
// cells, dense row cells and text bytes are counted against the limits.
class RangeBuilder {
 public:
  explicit RangeBuilder(const SheetLimits& limits) : m_limits(limits) {}
  // A non-empty value at 0-based (row, col), repeated over `cols` columns and
  // `rows` rows; a repeat costs nothing outside the kept rows.
  void add(std::uint64_t row, std::uint64_t col, const CellValue& value, std::uint64_t cols = 1,
           std::uint64_t rows = 1);
  SheetRange finish();

 private:
  void prune();
  SheetLimits m_limits;
  std::uint64_t m_min_row = UINT64_MAX, m_min_col = UINT64_MAX, m_max_col = 0;
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, CellValue>>> m_rows;
  std::uint64_t m_cells = 0, m_text_bytes = 0;
};

// A streaming XML reader (expat, namespace-aware): element and attribute
// names are handed over as their local names.
struct XmlHandler {
  using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const Attrs& attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view chars) = 0;
};

std::string_view attr(const XmlHandler::Attrs& attrs, std::string_view name);

// Streams one ZIP member through the handler. Throws SpreadsheetError when
// the member is missing, does not inflate within the bound or is not XML.
class ZipSource;
void parse_member(const ZipSource& zip, std::string_view member, XmlHandler& handler);

// The archive of an xlsx or ods workbook, with member errors turned into
// SpreadsheetError.
class ZipSource {
 public:
  explicit ZipSource(const std::filesystem::path& path);
  ~ZipSource();
  bool stream(std::string_view member, std::uint64_t cap, const std::function<void(std::string_view)>& sink) const;
  bool has(std::string_view member) const;
  // A small member read whole; false when missing.
  bool read(std::string_view member, std::uint64_t cap, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

std::optional<CellError> error_kind(std::string_view text);
std::optional<double> parse_number(std::string_view text);

std::unique_ptr<SpreadsheetReader> open_xlsx(const std::filesystem::path& path);
std::unique_ptr<SpreadsheetReader> open_ods(const std::filesystem::path& path);
std::unique_ptr<SpreadsheetReader> open_xls(const std::filesystem::path& path);

}  // namespace quenza::sheet
