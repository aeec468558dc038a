/*
 * Holds what the back ends share: streaming a ZIP member through expat into an XmlHandler,
 * collecting cells into a bounded range, and reading numbers and error names. Data flows from
 * ZipSource in chunks to parse_member, whose callbacks strip the namespaces and call the handler.
 * A RangeBuilder takes any number of add calls in any row order and then one finish, which moves
 * the values out and empties it. Exceeded limits, archive errors and malformed XML surface as
 * SpreadsheetError.
 */
#include "knowledge/convert/spreadsheet_parts.hpp"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "knowledge/convert/text.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/convert/zip_reader.hpp"

namespace quenza::sheet {

namespace {

// Only strings and date text count as text; the other kinds are bounded by the cell limit alone.
std::uint64_t text_size(const CellValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return s->size();
  if (auto* iso = std::get_if<IsoText>(&value)) return iso->text.size();
  return 0;
}

[[noreturn]] void over_limit(std::string_view what, std::uint64_t limit) {
  throw SpreadsheetError(fmt::format("sheet exceeds {} {}", limit, what));
}

// Expat puts the namespace before the name with the '|' chosen in parse_member, so "urn:x|table"
// gives "table". A name without a namespace has no bar and comes back whole. The view points into
// expat's string.
std::string_view local_name(const char* qualified) {
  const char* bar = std::strrchr(qualified, '|');
  return bar ? std::string_view(bar + 1) : std::string_view(qualified);
}

}  // namespace

void RangeBuilder::add(std::uint64_t row, std::uint64_t col, const CellValue& value, std::uint64_t cols,
                       std::uint64_t rows) {
  if (cols == 0 || rows == 0) return;
  // The column bounds are widened before the row window is tested, so a cell in a row that is not
  // kept still counts towards the width.
  m_min_col = std::min(m_min_col, col);
  m_max_col = std::max(m_max_col, col + cols - 1);
  if (row < m_min_row) {
    m_min_row = row;
    prune();
  }
  // With a first row of 10 and max_rows of 100 the window ends at 110, so a value at row 105
  // repeated over 1000 rows keeps 5 of them.
  std::uint64_t window_end = m_min_row + m_limits.max_rows;
  if (row >= window_end) return;
  std::uint64_t kept_rows = std::min(rows, window_end - row);
  // Checked against the remaining budget before anything is stored, so a huge repeat throws
  // instead of allocating. With 990 of 1000 cells used, 4 rows of 3 columns need 12 and only 10
  // are left. The inner min keeps the subtraction from going below zero.
  if (kept_rows * cols > m_limits.max_cells - std::min<std::uint64_t>(m_cells, m_limits.max_cells)) {
    over_limit("cells", m_limits.max_cells);
  }
  // Each repeated cell stores its own copy of the text, so 5 bytes over 2 rows and 3 columns are
  // charged as 30.
  std::uint64_t bytes = text_size(value) * kept_rows * cols;
  if (m_text_bytes + bytes > m_limits.max_text_bytes) over_limit("bytes of text", m_limits.max_text_bytes);
  m_cells += kept_rows * cols;
  m_text_bytes += bytes;
  for (std::uint64_t r = row; r < row + kept_rows; ++r) {
    auto& cells = m_rows[r];
    for (std::uint64_t c = col; c < col + cols; ++c) cells.emplace_back(c, value);
  }
}

// Rows that fell out of the window when the range's first row moved up.
void RangeBuilder::prune() {
  auto first_out = m_rows.lower_bound(m_min_row + m_limits.max_rows);
  for (auto it = first_out; it != m_rows.end(); ++it) {
    // Dropped rows give their cells and bytes back to the budget, so the limits apply to the kept
    // rows only.
    m_cells -= it->second.size();
    for (auto& cell : it->second) m_text_bytes -= text_size(cell.second);
  }
  m_rows.erase(first_out, m_rows.end());
}

SheetRange RangeBuilder::finish() {
  SheetRange range;
  if (m_rows.empty()) return range;
  range.width = static_cast<std::size_t>(m_max_col - m_min_col + 1);
  if (m_max_col - m_min_col >= m_limits.max_cells) over_limit("cells", m_limits.max_cells);
  // Output rows are filled with empty cells from the range's first column to their own last cell,
  // and that filling is charged here before it is allocated. With first column 2 and a last cell
  // at 6, the row costs 5. Cells may be out of order, hence the search for the largest column.
  std::uint64_t dense = 0;
  for (auto& [row, cells] : m_rows) {
    std::uint64_t last = 0;
    for (auto& cell : cells) last = std::max(last, cell.first);
    dense += last - m_min_col + 1;
  }
  if (dense > m_limits.max_cells) over_limit("cells", m_limits.max_cells);
  std::uint64_t last_row = m_rows.rbegin()->first;
  // The window keeps this at max_rows or fewer. Rows without cells stay as empty vectors, which
  // preserves the gaps.
  range.rows.resize(static_cast<std::size_t>(last_row - m_min_row + 1));
  for (auto& [row, cells] : m_rows) {
    auto& out = range.rows[static_cast<std::size_t>(row - m_min_row)];
    for (auto& [col, value] : cells) {
      std::size_t at = static_cast<std::size_t>(col - m_min_col);
      // A row grows only to its last cell, so rows differ in length and range.width carries the
      // full width. When a position was added twice, the later value wins.
      if (out.size() <= at) out.resize(at + 1);
      out[at] = std::move(value);
    }
  }
  range.text_bytes = m_text_bytes;
  m_rows.clear();
  return range;
}

// The first match wins. A missing attribute and an empty one look the same to the caller.
std::string_view attr(const XmlHandler::Attrs& attrs, std::string_view name) {
  for (const auto& [key, value] : attrs) {
    if (key == name) return value;
  }
  return {};
}

struct ZipSource::Impl {
  std::unique_ptr<ZipArchive> zip;
};

ZipSource::ZipSource(const std::filesystem::path& path) : m_impl(std::make_unique<Impl>()) {
  try {
    m_impl->zip = std::make_unique<ZipArchive>(convert::read_file_capped(path, kOtherKindCap));
  } catch (const std::runtime_error& e) {
    throw SpreadsheetError(e.what());
  }
}

// Defined here because Impl is an incomplete type in the header, where unique_ptr could not delete
// it.
ZipSource::~ZipSource() = default;

bool ZipSource::stream(std::string_view member, std::uint64_t cap,
                       const std::function<void(std::string_view)>& sink) const {
  try {
    return m_impl->zip->stream_member(member, cap, sink);
  } catch (const ZipError& e) {
    throw SpreadsheetError(e.what());
  }
}

bool ZipSource::has(std::string_view member) const {
  try {
    return m_impl->zip->has_member(member);
  } catch (const ZipError& e) {
    throw SpreadsheetError(e.what());
  }
}

bool ZipSource::read(std::string_view member, std::uint64_t cap, std::string& out) const {
  // Cleared first, so a missing member leaves the output empty rather than holding the previous
  // content.
  out.clear();
  return stream(member, cap, [&](std::string_view chunk) { out.append(chunk); });
}

namespace {

// Expat is C: exceptions must not unwind through it, so a handler's failure
// is parked, the parser stopped, and the failure rethrown afterwards.
struct ParseContext {
  XmlHandler* handler;
  XML_Parser parser;
  std::exception_ptr failure;
};

template <class F>
void guarded(void* data, F&& f) {
  auto* ctx = static_cast<ParseContext*>(data);
  // Expat may still deliver a callback after it has been told to stop; the handler must not see
  // it, and the first failure must be kept.
  if (ctx->failure) return;
  try {
    f(*ctx->handler);
  } catch (...) {
    ctx->failure = std::current_exception();
    XML_StopParser(ctx->parser, XML_FALSE);
  }
}

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  guarded(data, [&](XmlHandler& h) {
    XmlHandler::Attrs attrs;
    // Expat passes names and values alternately, ended by a null pointer. The views are valid only
    // during the callback, so a handler must copy what it keeps.
    for (std::size_t i = 0; atts[i]; i += 2) attrs.emplace_back(local_name(atts[i]), atts[i + 1]);
    h.start(local_name(name), attrs);
  });
}

void on_end(void* data, const XML_Char* name) {
  guarded(data, [&](XmlHandler& h) { h.end(local_name(name)); });
}

void on_text(void* data, const XML_Char* s, int len) {
  guarded(data, [&](XmlHandler& h) { h.text(std::string_view(s, static_cast<std::size_t>(len))); });
}

}  // namespace

void parse_member(const ZipSource& zip, std::string_view member, XmlHandler& handler) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, '|'),
                                                                       &XML_ParserFree);
  if (!parser) throw SpreadsheetError("out of memory");
  // The parser holds a pointer to this context, so it has to stay alive on this frame until the
  // last XML_Parse call has returned.
  ParseContext ctx{&handler, parser.get(), nullptr};
  XML_SetUserData(parser.get(), &ctx);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  auto check = [&](XML_Status status) {
    // The parked failure is looked at first: stopping the parser also makes it report an error,
    // which would otherwise hide the handler's exception.
    if (ctx.failure) std::rethrow_exception(ctx.failure);
    if (status != XML_STATUS_OK) {
      throw SpreadsheetError(fmt::format("{}: {} at line {}", member,
                                         XML_ErrorString(XML_GetErrorCode(parser.get())),
                                         XML_GetCurrentLineNumber(parser.get())));
    }
  };
  bool found = zip.stream(member, kZipMemberCap, [&](std::string_view chunk) {
    check(XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()), XML_FALSE));
  });
  if (!found) throw SpreadsheetError(fmt::format("missing {}", member));
  // The closing call tells expat that the input is complete; a document cut off in the middle is
  // noticed only here. The missing-member test comes before it, or a missing member would be
  // reported as bad XML.
  check(XML_Parse(parser.get(), nullptr, 0, XML_TRUE));
}

std::optional<CellError> error_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, CellError> kKinds[] = {
      {"#DIV/0!", CellError::Div0}, {"#N/A", CellError::NA},     {"#NAME?", CellError::Name},
      {"#NULL!", CellError::Null},  {"#NUM!", CellError::Num},   {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData}};
  for (const auto& [name, kind] : kKinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::optional<double> parse_number(std::string_view text) {
  text = text::trim(text);
  // from_chars does not accept a leading plus sign. The rest must be consumed whole: "+1.5" gives
  // 1.5, while "1.5x" gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace quenza::sheet
