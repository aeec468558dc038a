#include "knowledge/convert/convert.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "knowledge/convert/text.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/convert/zip_reader.hpp"
#include "util/error.hpp"

namespace quenza {

namespace fs = std::filesystem;
using convert::display_path;
using convert::ReadError;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string_view entity_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return " ";
}

// Length of the UTF-8 sequence led by `c`; the machine steps by characters.
std::size_t char_len(unsigned char c) {
  return c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
}

// Strips tags and decodes entities, character by character.
std::string strip_markup(std::string_view text) {
  constexpr std::size_t kEntityLimit = 12;
  std::string out;
  out.reserve(text.size() / 2);
  bool in_tag = false, in_entity = false;
  std::string entity;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = std::min(char_len(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view ch = text.substr(i, len);
    i += len;
    if (in_entity) {
      if (ch == ";") {
        out += entity_text(entity);
        entity.clear();
        in_entity = false;
      } else if (entity.size() < kEntityLimit) {
        entity += ch;
      } else {
        // Too long to be an entity: the buffer and this character go.
        entity.clear();
        in_entity = false;
      }
    } else if (ch == "&") {
      if (!in_tag) {
        in_entity = true;
        entity.clear();
      }
    } else if (ch == "<") {
      in_tag = true;
    } else if (ch == ">") {
      in_tag = false;
    } else if (!in_tag) {
      out += ch;
    }
  }
  return out;
}

[[noreturn]] void fail(std::string text) { throw Error(text); }

// Poppler reports syntax trouble on stderr by default; the converter's own
// error text is all the user should see.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string extract_pdf_text(const std::string& bytes, std::string& why) {
  silence_poppler();
  // The document keeps pointing into `bytes`, which outlives it here.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) {
    why = "the file could not be parsed as a PDF document";
    return {};
  }
  if (doc->is_locked()) {
    why = "the document is encrypted";
    return {};
  }
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    if (i) text += '\n';
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    text.append(utf8.data(), utf8.size());
  }
  return text;
}

}  // namespace

std::string txt_to_markdown(const fs::path& path) {
  std::string text;
  try {
    text = convert::read_text_capped(path, kTextKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to read text file {}: {}", display_path(path), e.what()));
  }
  return fmt::format("# {}\n\n> Imported from text: `{}`\n\n{}\n", convert::source_title(path, "Document"),
                     convert::source_name(path, "file.txt"), convert::trim_ws(text));
}

std::vector<std::string> parse_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        // The next character, if any, is handled outside quotes.
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(std::move(field));
  return fields;
}

std::string rows_to_markdown_sections(std::string_view sheet_name,
                                      const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> names;
  if (!rows.empty()) {
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
      std::string_view name = convert::trim_ws(rows[0][i]);
      names.push_back(name.empty() ? fmt::format("Column{}", i + 1) : std::string(name));
    }
  }
  std::string out = fmt::format("## Sheet: {}\n\n### Columns\n\n{}\n\n### Rows\n\n", sheet_name, join(names, " | "));
  std::size_t first_data = rows.size() == 1 ? 0 : 1;
  for (std::size_t r = first_data; r < rows.size(); ++r) {
    std::vector<std::string> pairs;
    for (std::size_t c = 0; c < names.size() && c < rows[r].size(); ++c) {
      std::string_view cell = convert::trim_ws(rows[r][c]);
      if (!cell.empty()) pairs.push_back(fmt::format("{}: {}", names[c], cell));
    }
    // A row without pairs still uses up its number.
    if (!pairs.empty()) out += fmt::format("- Row {}: {}\n", r - first_data + 1, join(pairs, "; "));
  }
  out += '\n';
  return out;
}

std::string csv_to_markdown(const fs::path& path) {
  constexpr std::size_t kLineLimit = 2501;
  std::string text;
  try {
    text = convert::read_text_capped(path, kTextKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to read CSV {}: {}", display_path(path), e.what()));
  }
  std::vector<std::vector<std::string>> rows;
  for (std::string_view line : convert::split_lines(text, kLineLimit)) {
    std::vector<std::string> fields = parse_csv_line(line);
    bool any = std::any_of(fields.begin(), fields.end(),
                           [](const std::string& f) { return !convert::trim_ws(f).empty(); });
    if (any) rows.push_back(std::move(fields));
  }
  if (rows.empty()) fail(fmt::format("CSV is empty: {}", display_path(path)));
  return fmt::format("# {}\n\n> Imported from CSV: `{}`\n\n", convert::source_title(path, "Spreadsheet"),
                     convert::source_name(path, "file.csv")) +
         rows_to_markdown_sections("Sheet1", rows);
}

std::string pdf_to_markdown(const fs::path& path) {
  std::string bytes;
  try {
    bytes = convert::read_file_capped(path, kOtherKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to read PDF {}: {}", display_path(path), e.what()));
  }
  std::string why;
  std::string text = extract_pdf_text(bytes, why);
  if (!why.empty()) fail(fmt::format("Failed to extract text from {}: {}", display_path(path), why));
  std::string body;
  for (std::string_view line : convert::split_lines(text)) {
    body += convert::trim_end_ws(line);
    body += '\n';
  }
  std::string_view trimmed = convert::trim_ws(body);
  if (trimmed.empty()) fail(fmt::format("No extractable text in PDF {}", display_path(path)));
  return fmt::format("# {}\n\n> Imported from PDF: `{}`\n\n{}\n", convert::source_title(path, "Document"),
                     convert::source_name(path, "file.pdf"), trimmed);
}

std::string docx_xml_to_text(std::string_view xml) {
  std::string text = replace_all(std::string(xml), "</w:p>", "\n");
  text = replace_all(std::move(text), "<w:tab/>", "\t");
  text = replace_all(std::move(text), "<w:br/>", "\n");
  std::string stripped = strip_markup(text);
  std::vector<std::string> paragraphs;
  for (std::string_view line : convert::split_lines(stripped)) {
    std::string_view trimmed = convert::trim_ws(line);
    if (!trimmed.empty()) paragraphs.emplace_back(trimmed);
  }
  return join(paragraphs, "\n\n");
}

std::string docx_to_markdown(const fs::path& path) {
  constexpr std::string_view kMember = "word/document.xml";
  std::string shown = display_path(path);
  std::string bytes;
  try {
    bytes = convert::read_file_capped(path, kOtherKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to open DOCX {}: {}", shown, e.what()));
  }
  std::string xml;
  try {
    ZipArchive zip(std::move(bytes));
    bool found = false;
    try {
      found = zip.read_member(kMember, kZipMemberCap, xml);
    } catch (const ZipMemberTooLarge& e) {
      fail(fmt::format("Invalid DOCX {}: {}", shown, e.what()));
    } catch (const ZipError& e) {
      fail(fmt::format("Failed to read DOCX XML: {}", e.what()));
    }
    if (!found) fail(fmt::format("DOCX missing document.xml ({}): specified file not found in archive", shown));
  } catch (const ZipError& e) {
    fail(fmt::format("Invalid DOCX {}: {}", shown, e.what()));
  }
  if (!convert::is_valid_utf8(xml)) fail(fmt::format("Failed to read DOCX XML: {}", convert::kInvalidUtf8));
  std::string body = docx_xml_to_text(xml);
  if (body.empty()) fail(fmt::format("No extractable text in DOCX {}", shown));
  return fmt::format("# {}\n\n> Imported from Word: `{}`\n\n{}\n", convert::source_title(path, "Document"),
                     convert::source_name(path, "file.docx"), body);
}

}  // namespace quenza
