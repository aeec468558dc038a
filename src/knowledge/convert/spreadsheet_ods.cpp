/*
 * Reads ods workbooks by running content.xml through XML handlers: one pass at opening collects
 * the sheet names, and each read_sheet call makes a further pass that picks out one table by its
 * position. Within that pass a cell's value is settled when its element ends and then waits in a
 * list; the end of the row hands the list to a RangeBuilder together with the row's repeat count.
 * Positions advance by the repeat counts, so document order is what places a cell. Only the
 * archive and the names are kept between calls.
 */
#include <algorithm>
#include <charconv>

#include "knowledge/convert/spreadsheet_parts.hpp"

// ods: content.xml streamed. Repeated rows and columns are kept as counts and
// only the cells of the kept rows are materialised, so the trailing runs of a
// million empty rows that office suites write cost nothing.
namespace quenza::sheet {

namespace {

constexpr std::string_view kContent = "content.xml";
// Far beyond any real sheet; keeps the row and column arithmetic finite.
constexpr std::uint64_t kMaxRepeat = std::uint64_t{1} << 32;
// Positions are clamped to this. An index of at most 2^48 plus a repeat of at most 2^32 stays far
// below 2^64, so the additions cannot wrap.
constexpr std::uint64_t kMaxIndex = std::uint64_t{1} << 48;

// A count that is missing, malformed, zero or too big for 64 bits reads as 1; one above 2^32 is
// cut to it, so "5000000000" gives 4294967296.
std::uint64_t repeat_of(std::string_view text) {
  std::uint64_t n = 1;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
  if (parsed.ec != std::errc() || n == 0) return 1;
  return std::min(n, kMaxRepeat);
}

// The names of the top-level tables, in order.
struct TableNames : XmlHandler {
  std::vector<std::string> names;
  int depth = 0;
  void start(std::string_view name, const Attrs& attrs) override {
    if (name != "table") return;
    // A table nested in a cell raises the depth to 2 and adds no name, so positions here match the
    // table_index count in TableParser. An unnamed table still adds an empty entry.
    if (depth++ == 0) names.emplace_back(attr(attrs, "name"));
  }
  void end(std::string_view name) override {
    if (name == "table") --depth;
  }
  void text(std::string_view) override {}
};

struct PendingCell {
  std::uint64_t col, repeat;
  CellValue value;
};

struct TableParser : XmlHandler {
  TableParser(std::size_t target, const SheetLimits& limits)
      : target(target), cell_cap(limits.max_cell_bytes), builder(limits) {}
  std::size_t target;
  std::size_t cell_cap;
  RangeBuilder builder;
  std::size_t table_index = 0;
  // Rows and cells are read only at depth 1, which keeps a nested table from disturbing the row
  // and column of the outer one.
  int depth = 0;
  bool in_target = false;
  std::uint64_t row = 0, col = 0, row_repeat = 1, col_repeat = 1;
  std::vector<PendingCell> pending;
  // The cell being read.
  bool in_cell = false, string_cell = false;
  CellValue value;
  std::string paragraph_text;
  int paragraphs = 0, in_paragraph = 0, in_annotation = 0;

  void start(std::string_view name, const Attrs& attrs) override {
    if (name == "table") {
      if (depth++ == 0) in_target = table_index++ == target;
      return;
    }
    if (!in_target || depth != 1) return;
    if (name == "table-row") {
      row_repeat = repeat_of(attr(attrs, "number-rows-repeated"));
      col = 0;
      pending.clear();
    } else if (name == "table-cell" || name == "covered-table-cell") {
      begin_cell(attrs);
    } else if (!in_cell) {
      return;
    } else if (name == "annotation") {
      ++in_annotation;
    } else if (in_annotation) {
      return;
    } else if (name == "p") {
      // The break goes before the second and later paragraphs, so "a" and "b" give "a\nb" with no
      // newline at the end.
      if (paragraphs++ > 0) add_text("\n");
      ++in_paragraph;
    } else if (in_paragraph && name == "s") {
      std::uint64_t n = repeat_of(attr(attrs, "c"));
      // Counted against the cell before anything is allocated.
      std::size_t room = cell_cap - std::min(cell_cap, paragraph_text.size());
      // With a cell limit of 100 and 98 bytes held, a run of 5 spaces adds only 2; one element
      // adds at most 1024.
      paragraph_text.append(static_cast<std::size_t>(std::min<std::uint64_t>({n, 1024, room})), ' ');
    } else if (in_paragraph && name == "tab") {
      add_text("\t");
    } else if (in_paragraph && name == "line-break") {
      add_text("\n");
    }
  }

  void end(std::string_view name) override {
    if (name == "table") {
      if (--depth == 0) in_target = false;
      return;
    }
    if (!in_target || depth != 1) return;
    if (name == "table-row") {
      for (const PendingCell& cell : pending) builder.add(row, cell.col, cell.value, cell.repeat, row_repeat);
      pending.clear();
      // The row advances even when nothing was pending, so a blank row 3 repeated 1000 times puts
      // the next one at 1003.
      row = std::min(row + row_repeat, kMaxIndex);
    } else if (name == "table-cell" || name == "covered-table-cell") {
      finish_cell();
    } else if (name == "annotation") {
      --in_annotation;
    } else if (name == "p" && !in_annotation) {
      --in_paragraph;
    }
  }

  void text(std::string_view chars) override {
    if (in_cell && in_paragraph > 0 && in_annotation == 0) add_text(chars);
  }

  // Appends to the cell's text, cut at the cell limit on a character boundary.
  void add_text(std::string_view chars) {
    std::size_t room = cell_cap - std::min(cell_cap, paragraph_text.size());
    if (chars.size() > room) {
      // chars[cut] is the first byte dropped. If it continues a character, the cut moves back to
      // that character's lead byte: with room for 2 bytes, "aé" (3 bytes) is cut to "a".
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(chars[cut]) & 0xC0) == 0x80) --cut;
      chars = chars.substr(0, cut);
    }
    paragraph_text.append(chars);
  }

  void begin_cell(const Attrs& attrs) {
    in_cell = true;
    col_repeat = repeat_of(attr(attrs, "number-columns-repeated"));
    paragraph_text.clear();
    paragraphs = in_paragraph = in_annotation = 0;
    string_cell = false;
    value = {};
    std::string_view type = attr(attrs, "value-type");
    if (type == "float" || type == "percentage" || type == "currency") {
      // A number that does not parse leaves the value empty, and the cell is then dropped; its
      // displayed text is not used instead.
      if (auto n = parse_number(attr(attrs, "value"))) value = *n;
    } else if (type == "boolean") {
      std::string_view b = attr(attrs, "boolean-value");
      value = b == "true" || b == "1";
    } else if (type == "date") {
      value = IsoText{std::string(attr(attrs, "date-value"))};
    } else if (type == "time") {
      value = IsoText{std::string(attr(attrs, "time-value"))};
    } else if (type == "string") {
      string_cell = true;
    }
  }

  void finish_cell() {
    if (string_cell && !paragraph_text.empty()) value = std::move(paragraph_text);
    bool empty = std::holds_alternative<std::monostate>(value);
    if (auto* iso = std::get_if<IsoText>(&value); iso && iso->text.empty()) empty = true;
    if (!empty) pending.push_back(PendingCell{col, col_repeat, std::move(value)});
    // Empty cells move the column too: one at column 1 repeated 3 times puts the next cell at 4.
    col = std::min(col + col_repeat, kMaxIndex);
    in_cell = false;
    paragraph_text.clear();
  }
};

class OdsReader : public SpreadsheetReader {
 public:
  explicit OdsReader(const std::filesystem::path& path) : m_zip(path) {
    TableNames names;
    parse_member(m_zip, kContent, names);
    m_names = std::move(names.names);
  }

  const std::vector<std::string>& sheet_names() const override { return m_names; }

  SheetRange read_sheet(std::size_t index, const SheetLimits& limits) override {
    TableParser parser(index, limits);
    parse_member(m_zip, kContent, parser);
    return parser.builder.finish();
  }

 private:
  ZipSource m_zip;
  std::vector<std::string> m_names;
};

}  // namespace

std::unique_ptr<SpreadsheetReader> open_ods(const std::filesystem::path& path) {
  return std::make_unique<OdsReader>(path);
}

}  // namespace quenza::sheet
