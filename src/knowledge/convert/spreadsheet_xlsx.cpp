/*
 * Reads xlsx workbooks. Opening loads the workbook, its relationships and the styles, and streams
 * the shared strings into a list; read_sheet then streams one worksheet part through SheetParser.
 * Cells refer to strings and styles by position, so both lists must be complete, with no entry
 * skipped, before a sheet is read. A cell's raw text is gathered while its element is open, turned
 * into a typed value when it closes and given to a RangeBuilder.
 */
#include <charconv>
#include <cctype>
#include <map>

#include <pugixml.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "knowledge/convert/spreadsheet_parts.hpp"
#include "knowledge/convert/text.hpp"
#include "util/text.hpp"

// xlsx: the workbook, its relationships and styles as small DOM documents;
// the shared strings and the sheets streamed.
namespace quenza::sheet {

namespace {

constexpr std::uint64_t kSmallPartCap = 16ull * 1024 * 1024;

enum class NumberKind { Plain, Date, Duration };

// pugixml does not resolve namespaces, so the prefix is cut by hand: "x:sheet" and "sheet" both
// give "sheet".
std::string_view local(const char* name) {
  std::string_view s(name);
  std::size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

std::string_view local_attr(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (local(a.name()) == name) return a.value();
  }
  return {};
}

// Deeper than any workbook part an office suite writes; a part nested
// further is refused rather than walked.
constexpr int kMaxDepth = 256;

// Every descendant element with this local name, in document order. Walked
// without recursion: the depth of a part is the file's to choose.
template <class F>
void each(const pugi::xml_node& root, std::string_view name, F&& f) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element && local(node.name()) == name) f(node);
    // Children are entered even below a matching element, so nested matches are found too. Without
    // children, the walk climbs until a node has a next sibling, and ends on reaching the root.
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling() && node != root) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

// Counts levels below the root's own children, text nodes included: a document of <a><b/></a>
// gives 1. It gives up at the first level beyond kMaxDepth, so the result is at most kMaxDepth +
// 1.
int depth_of(const pugi::xml_node& root) {
  int depth = 0, deepest = 0;
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.first_child()) {
      node = node.first_child();
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDepth) return deepest;
      continue;
    }
    while (node && !node.next_sibling() && node != root) {
      node = node.parent();
      --depth;
    }
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return deepest;
}

pugi::xml_document load_part(const ZipSource& zip, std::string_view member, bool required) {
  pugi::xml_document doc;
  std::string xml;
  // A missing optional part yields an empty document, in which each() finds nothing. A part that
  // is present but malformed throws even when it is optional.
  if (!zip.read(member, kSmallPartCap, xml)) {
    if (required) throw SpreadsheetError(fmt::format("missing {}", member));
    return doc;
  }
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) throw SpreadsheetError(fmt::format("{}: {}", member, parsed.description()));
  if (depth_of(doc) > kMaxDepth) throw SpreadsheetError(fmt::format("{}: elements nested deeper than {}", member, kMaxDepth));
  return doc;
}

// A format code is a date or time when a date/time letter appears outside
// quoted text, escapes and brackets; a bracketed h, m or s is elapsed time.
NumberKind classify_code(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      std::size_t close = code.find('"', i + 1);
      // An unclosed quote runs to the end of the code, which ends the loop.
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after one of these is literal or padding, so the d in "\d" does not make a
      // date.
      ++i;
    } else if (c == '[') {
      std::size_t close = code.find(']', i + 1);
      std::string_view inside = code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      bool elapsed = !inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos;
      // Elapsed time decides at once, whatever date letters came before it.
      if (elapsed) return NumberKind::Duration;
      i = close == std::string_view::npos ? code.size() : close;
    } else if (std::string_view("dmyhsDMYHS").find(c) != std::string_view::npos) {
      date = true;
    } else if (c == ';') {
      break;  // the first section decides
    }
  }
  return date ? NumberKind::Date : NumberKind::Plain;
}

NumberKind classify_builtin(unsigned id) {
  // Tested first because 46 also lies in the 45 to 47 range below.
  if (id == 46) return NumberKind::Duration;
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return NumberKind::Date;
  return NumberKind::Plain;
}

std::vector<NumberKind> style_kinds(const ZipSource& zip) {
  pugi::xml_document doc = load_part(zip, "xl/styles.xml", false);
  std::map<unsigned, NumberKind> custom;
  // The custom formats have to be collected before the cellXfs pass, which looks them up by id. An
  // id that is missing or not a number reads as 0.
  each(doc, "numFmt", [&](const pugi::xml_node& n) {
    custom[static_cast<unsigned>(std::strtoul(std::string(local_attr(n, "numFmtId")).c_str(), nullptr, 10))] =
        classify_code(local_attr(n, "formatCode"));
  });
  std::vector<NumberKind> kinds;
  each(doc, "cellXfs", [&](const pugi::xml_node& xfs) {
    for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
      if (local(xf.name()) != "xf") continue;
      auto id = static_cast<unsigned>(std::strtoul(std::string(local_attr(xf, "numFmtId")).c_str(), nullptr, 10));
      auto it = custom.find(id);
      // A format defined in the file takes precedence over the built-in meaning of its id. One
      // entry is added for each xf, since a cell's style number is a position in this list.
      kinds.push_back(it != custom.end() ? it->second : classify_builtin(id));
    }
  });
  return kinds;
}

// <si> items: plain <t>, or the <t> of every rich run; phonetic runs skipped.
struct SharedStrings : XmlHandler {
  std::vector<std::string> items;
  std::string current;
  int phonetic = 0;
  bool in_t = false;
  void start(std::string_view name, const Attrs&) override {
    if (name == "si") current.clear();
    if (name == "rPh") ++phonetic;
    if (name == "t") in_t = true;
  }
  void end(std::string_view name) override {
    // Empty items are stored too; leaving one out would shift the index of every later string. The
    // moved-from text is cleared when the next item starts.
    if (name == "si") items.push_back(std::move(current));
    if (name == "rPh") --phonetic;
    if (name == "t") in_t = false;
  }
  void text(std::string_view chars) override {
    // Text is appended because expat may split it over several calls and a rich item has several
    // runs: "ab" and "cd" become "abcd".
    if (in_t && phonetic == 0) current += chars;
  }
};

// "AB12" into 0-based (row, column); false when it is not a cell reference.
bool parse_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0, r = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])) && i < 3) {
    // Letters are base 26 digits with A as 1. For "AB12" the column is 1 * 26 + 2 = 28, stored as
    // 27, and the row is stored as 11.
    c = c * 26 + static_cast<unsigned>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    ++i;
  }
  std::size_t digits = i;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])) && i - digits < 8) {
    r = r * 10 + static_cast<unsigned>(ref[i] - '0');
    ++i;
  }
  // Trailing characters, more than three letters, more than eight digits and row 0 are refused, so
  // "A0" and "$A$1" fail. The outputs are written only on success.
  if (c == 0 || r == 0 || i == digits || i != ref.size()) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

struct SheetParser : XmlHandler {
  SheetParser(const std::vector<std::string>& strings, const std::vector<NumberKind>& kinds, bool is_1904,
              const SheetLimits& limits)
      : strings(strings), kinds(kinds), is_1904(is_1904), builder(limits) {}
  // Held by reference: the caller's lists must outlive the parser.
  const std::vector<std::string>& strings;
  const std::vector<NumberKind>& kinds;
  bool is_1904;
  RangeBuilder builder;
  std::uint64_t row = 0, col = 0;
  bool started = false;
  std::string type, value, inline_text;
  std::size_t style = 0;
  bool in_v = false, in_is = false, in_t = false;
  int phonetic = 0;

  void start(std::string_view name, const Attrs& attrs) override {
    if (name == "row") {
      std::string_view r = attr(attrs, "r");
      std::uint64_t n = 0;
      auto parsed = std::from_chars(r.data(), r.data() + r.size(), n);
      // The attribute counts from 1, so "5" gives row 4. Without a usable number the row follows
      // the previous one, or is 0 when it is the first.
      row = (parsed.ec == std::errc() && n > 0) ? n - 1 : (started ? row + 1 : 0);
      started = true;
      col = UINT64_MAX;  // the first cell without a reference is column 0
    } else if (name == "c") {
      std::uint64_t r = 0, c = 0;
      if (parse_ref(attr(attrs, "r"), r, c)) {
        // A cell's own reference overrides the position derived from the row element and the
        // preceding cells.
        row = r;
        col = c;
      } else {
        // Without a reference the cell follows the one before it. After the UINT64_MAX set at the
        // row's start, the unsigned addition wraps to 0.
        col = col + 1;
      }
      type = attr(attrs, "t");
      std::string_view s = attr(attrs, "s");
      style = 0;
      // from_chars leaves the target untouched when it fails, so a missing or malformed style
      // stays 0.
      std::from_chars(s.data(), s.data() + s.size(), style);
      value.clear();
      inline_text.clear();
    } else if (name == "v") {
      in_v = true;
    } else if (name == "is") {
      in_is = true;
    } else if (name == "t") {
      in_t = true;
    } else if (name == "rPh") {
      ++phonetic;
    }
  }

  void end(std::string_view name) override {
    if (name == "v") in_v = false;
    if (name == "is") in_is = false;
    if (name == "t") in_t = false;
    if (name == "rPh") --phonetic;
    if (name == "c") finish_cell();
  }

  void text(std::string_view chars) override {
    if (in_v) value += chars;
    // Text of an inline string counts only inside its <t> elements, and phonetic hints are left
    // out as in the shared strings.
    if (in_is && in_t && phonetic == 0) inline_text += chars;
  }

  // Runs when the cell element closes, once its value and inline text are complete. Empty values
  // and empty strings are dropped here, so they do not widen the used range.
  void finish_cell() {
    CellValue cell = make_cell();
    if (std::holds_alternative<std::monostate>(cell)) return;
    if (auto* s = std::get_if<std::string>(&cell); s && s->empty()) return;
    builder.add(row, col, cell);
  }

  CellValue make_cell() const {
    if (type == "s") {
      // An index is a whole number; "nan", "1.5" or "1e3" name no string.
      std::string_view digits = text::trim(value);
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || index >= strings.size())
        return {};
      return strings[index];
    }
    if (type == "inlineStr") return inline_text;
    if (type == "str") return value;
    if (type == "b") return value == "1" || value == "true";
    if (type == "e") {
      // An error name that is not in the table is kept as plain text.
      if (auto kind = error_kind(value)) return *kind;
      return value;
    }
    if (type == "d") return value.empty() ? CellValue{} : CellValue{IsoText{value}};
    auto number = parse_number(value);
    // Content that is not a number is kept as text instead of being lost; no content at all makes
    // an empty cell.
    if (!number) return value.empty() ? CellValue{} : CellValue{value};
    // A style beyond the list reads as a plain number.
    NumberKind kind = style < kinds.size() ? kinds[style] : NumberKind::Plain;
    if (kind == NumberKind::Plain) return *number;
    // The serial number is passed on unconverted, with the flags needed to interpret it.
    return SerialDateTime{*number, kind == NumberKind::Duration, is_1904};
  }
};

class XlsxReader : public SpreadsheetReader {
 public:
  explicit XlsxReader(const std::filesystem::path& path) : m_zip(path) {
    pugi::xml_document workbook = load_part(m_zip, "xl/workbook.xml", true);
    each(workbook, "workbookPr", [&](const pugi::xml_node& n) {
      std::string_view flag = local_attr(n, "date1904");
      m_1904 = flag == "1" || flag == "true";
    });
    std::map<std::string, std::string, std::less<>> targets;
    pugi::xml_document rels = load_part(m_zip, "xl/_rels/workbook.xml.rels", false);
    each(rels, "Relationship", [&](const pugi::xml_node& n) {
      std::string target(local_attr(n, "Target"));
      // A relative target is taken from the xl folder: "worksheets/sheet1.xml" becomes
      // "xl/worksheets/sheet1.xml". An absolute one only loses its leading slash, since member
      // names have none.
      targets[std::string(local_attr(n, "Id"))] = target.starts_with('/') ? target.substr(1) : "xl/" + target;
    });
    each(workbook, "sheet", [&](const pugi::xml_node& n) {
      m_names.emplace_back(local_attr(n, "name"));
      auto it = targets.find(local_attr(n, "id"));
      // A sheet without a matching relationship gets an empty part, which keeps m_names and
      // m_parts in step. Opening still succeeds, and read_sheet throws only when that sheet is
      // asked for.
      m_parts.push_back(it != targets.end() ? it->second : std::string());
    });
    m_kinds = style_kinds(m_zip);
    SharedStrings strings;
    // The part is optional, and parse_member throws on a missing member, so its presence is tested
    // first.
    if (m_zip.has("xl/sharedStrings.xml")) parse_member(m_zip, "xl/sharedStrings.xml", strings);
    m_strings = std::move(strings.items);
  }

  const std::vector<std::string>& sheet_names() const override { return m_names; }

  SheetRange read_sheet(std::size_t index, const SheetLimits& limits) override {
    if (index >= m_parts.size() || m_parts[index].empty()) throw SpreadsheetError("worksheet not found");
    SheetParser parser(m_strings, m_kinds, m_1904, limits);
    parse_member(m_zip, m_parts[index], parser);
    return parser.builder.finish();
  }

 private:
  ZipSource m_zip;
  bool m_1904 = false;
  std::vector<std::string> m_names, m_parts, m_strings;
  std::vector<NumberKind> m_kinds;
};

}  // namespace

std::unique_ptr<SpreadsheetReader> open_xlsx(const std::filesystem::path& path) {
  return std::make_unique<XlsxReader>(path);
}

}  // namespace quenza::sheet
