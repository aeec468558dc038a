#include "knowledge/convert/convert.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "knowledge/convert/markdown_out.hpp"
#include "knowledge/convert/pdf_module.hpp"
#include "knowledge/convert/text.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/convert/zip_reader.hpp"
#include "util/error.hpp"

namespace quenza {

namespace fs = std::filesystem;
using convert::ReadError;

namespace {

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

// The document XML with paragraph ends, plain tabs and plain breaks already
// replaced, read byte by byte without building the replaced text.
class ReplacedXml {
 public:
  explicit ReplacedXml(std::string_view xml) : m_xml(xml) {}
  bool done() const { return m_pos >= m_xml.size(); }
  char next() {
    if (m_xml[m_pos] == '<') {
      static constexpr std::pair<std::string_view, char> kForms[] = {
          {"</w:p>", '\n'}, {"<w:tab/>", '\t'}, {"<w:br/>", '\n'}};
      for (const auto& [form, replacement] : kForms) {
        if (m_xml.substr(m_pos, form.size()) == form) {
          m_pos += form.size();
          return replacement;
        }
      }
    }
    return m_xml[m_pos++];
  }

 private:
  std::string_view m_xml;
  std::size_t m_pos = 0;
};

// Collects the stripped text line by line; each non-blank line, trimmed,
// becomes one paragraph of the output.
class Paragraphs {
 public:
  explicit Paragraphs(convert::MarkdownOut& out) : m_out(out) {}
  void add(std::string_view ch) {
    for (char c : ch) {
      if (c == '\n') {
        end_line();
      } else {
        // A line longer than the whole output may be cannot fit it.
        if (!m_out.fits(m_line.size() + 1)) m_out.overflow();
        m_line += c;
      }
    }
  }
  void finish() {
    if (!m_line.empty()) end_line();
  }
  bool any() const { return m_any; }

 private:
  void end_line() {
    std::string_view line = m_line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      if (m_any) m_out.append("\n\n");
      m_out.append(line);
      m_any = true;
    }
    m_line.clear();
  }
  convert::MarkdownOut& m_out;
  std::string m_line;
  bool m_any = false;
};

// Strips tags and decodes entities, character by character.
void strip_markup(ReplacedXml& text, Paragraphs& out) {
  constexpr std::size_t kEntityLimit = 12;
  bool in_tag = false, in_entity = false;
  std::string entity;
  char buffer[4];
  while (!text.done()) {
    buffer[0] = text.next();
    std::size_t len = 1;
    for (std::size_t want = char_len(static_cast<unsigned char>(buffer[0])); len < want && !text.done(); ++len)
      buffer[len] = text.next();
    std::string_view ch(buffer, len);
    if (in_entity) {
      if (ch == ";") {
        out.add(entity_text(entity));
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
      out.add(ch);
    }
  }
}

// The machine's output for a document XML, as paragraphs into `out`; false
// when there is no text.
bool docx_paragraphs(std::string_view xml, convert::MarkdownOut& out) {
  ReplacedXml text(xml);
  Paragraphs paragraphs(out);
  strip_markup(text, paragraphs);
  paragraphs.finish();
  return paragraphs.any();
}

[[noreturn]] void fail(std::string text) { throw Error(text); }

// More pages than any document one import takes: the pages can all draw one
// large content stream, so the page count alone bounds the time.
constexpr int kPdfPageLimit = 5000;

// Pages a thread converts at the least: below that, opening the document
// once more costs about what its pages save.
constexpr int kPdfPagesPerThread = 16;

struct ClosePdf {
  const PdfModule* pdf;
  void operator()(void* document) const { pdf->close(document); }
};
using PdfDocument = std::unique_ptr<void, ClosePdf>;

PdfDocument open_pdf(const PdfModule& pdf, const std::string& bytes) {
  // The document keeps pointing into `bytes`, which outlives it here.
  return PdfDocument(pdf.open(bytes.data(), bytes.size()), ClosePdf{&pdf});
}

std::string extract_pdf_text(const std::string& bytes, const std::string& shown, std::string& why) {
  const PdfModule& pdf = pdf_module();
  PdfDocument doc = open_pdf(pdf, bytes);
  if (!doc) {
    why = "the file could not be parsed as a PDF document";
    return {};
  }
  if (pdf.is_locked(doc.get())) {
    why = "the document is encrypted";
    return {};
  }
  const int pages = pdf.pages(doc.get());
  if (pages > kPdfPageLimit) {
    why = fmt::format("the document has more than {} pages", kPdfPageLimit);
    return {};
  }
  // The pages are independent: a large document converts on several
  // threads, each with a document of its own (one document is not safe to
  // share), each taking the next page not yet taken. The texts join in
  // page order, as one thread would have written them.
  const int threads = std::clamp<int>(pages / kPdfPagesPerThread, 1,
                                      static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  std::vector<std::string> texts(static_cast<std::size_t>(std::max(pages, 0)));
  std::atomic<int> next{0};
  // Bytes converted so far, page breaks included: once past the cap the
  // whole text is too, and the threads stop.
  std::atomic<std::size_t> produced{0};
  std::atomic<bool> too_much{false};
  convert::MarkdownOut text(shown);
  auto convert_pages = [&](void* own) {
    for (int i; !too_much && (i = next++) < pages;) {
      std::string& out = texts[static_cast<std::size_t>(i)];
      out = pdf.page_text(own, i);
      if (!text.fits(produced += out.size() + (i ? 1 : 0))) too_much = true;
    }
  };
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
  {
    std::vector<std::jthread> workers;
    for (int t = 1; t < threads; ++t)
      workers.emplace_back([&, t] {
        try {
          // A copy that cannot open leaves its share to the others.
          if (PdfDocument own = open_pdf(pdf, bytes)) convert_pages(own.get());
        } catch (...) {
          failures[static_cast<std::size_t>(t)] = std::current_exception();
          too_much = true;
        }
      });
    try {
      convert_pages(doc.get());
    } catch (...) {
      failures[0] = std::current_exception();
      too_much = true;
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  if (too_much) text.overflow();
  // The extracted text is at least as long as the body made from it.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) text.append('\n');
    text.append(texts[i]);
    std::string().swap(texts[i]);
  }
  return text.take();
}

}  // namespace

std::string txt_to_markdown(const fs::path& path) {
  std::string text;
  try {
    text = convert::read_text_capped(path, kTextKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to read text file {}: {}", path_text(path), e.what()));
  }
  return fmt::format("# {}\n\n> Imported from text: `{}`\n\n{}\n", convert::source_title(path, "Document"),
                     convert::source_name(path, "file.txt"), text::trim(text));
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

void rows_to_markdown_sections(convert::MarkdownOut& out, std::string_view sheet_name,
                               const std::vector<std::vector<std::string>>& rows) {
  // Blank names stay empty here and are written as "Column<n>".
  std::vector<std::string_view> names;
  if (!rows.empty())
    for (const std::string& cell : rows[0]) names.push_back(text::trim(cell));
  auto write_name = [&](std::size_t i) {
    if (names[i].empty())
      out.format("Column{}", i + 1);
    else
      out.append(names[i]);
  };
  out.format("## Sheet: {}\n\n### Columns\n\n", sheet_name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(" | ");
    write_name(i);
  }
  out.append("\n\n### Rows\n\n");
  std::size_t first_data = rows.size() == 1 ? 0 : 1;
  for (std::size_t r = first_data; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    std::size_t width = std::min(names.size(), row.size());
    bool wrote = false;
    for (std::size_t c = 0; c < width; ++c) {
      std::string_view cell = text::trim(row[c]);
      if (cell.empty()) continue;
      // Written as it goes: a row line repeats every column name, so the
      // lines together can be far larger than the sheet.
      if (!wrote)
        out.format("- Row {}: ", r - first_data + 1);
      else
        out.append("; ");
      wrote = true;
      write_name(c);
      out.append(": ");
      out.append(cell);
    }
    // A row without pairs still uses up its number.
    if (wrote) out.append('\n');
  }
  out.append('\n');
}

std::string rows_to_markdown_sections(std::string_view sheet_name,
                                      const std::vector<std::vector<std::string>>& rows) {
  convert::MarkdownOut out(fmt::format("sheet {}", sheet_name));
  rows_to_markdown_sections(out, sheet_name, rows);
  return out.take();
}

std::string csv_to_markdown(const fs::path& path) {
  constexpr std::size_t kLineLimit = 2501;
  std::string text;
  try {
    text = convert::read_text_capped(path, kTextKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to read CSV {}: {}", path_text(path), e.what()));
  }
  std::vector<std::vector<std::string>> rows;
  for (std::string_view line : text::split_lines(text, text::LastLineCr::keep, kLineLimit)) {
    std::vector<std::string> fields = parse_csv_line(line);
    bool any = std::any_of(fields.begin(), fields.end(),
                           [](const std::string& f) { return !text::trim(f).empty(); });
    if (any) rows.push_back(std::move(fields));
  }
  if (rows.empty()) fail(fmt::format("CSV is empty: {}", path_text(path)));
  convert::MarkdownOut out(path_text(path));
  out.format("# {}\n\n> Imported from CSV: `{}`\n\n", convert::source_title(path, "Spreadsheet"),
             convert::source_name(path, "file.csv"));
  rows_to_markdown_sections(out, "Sheet1", rows);
  return out.take();
}

std::string pdf_to_markdown(const fs::path& path) {
  std::string bytes;
  try {
    bytes = convert::read_file_capped(path, kOtherKindCap);
  } catch (const ReadError& e) {
    fail(fmt::format("Failed to read PDF {}: {}", path_text(path), e.what()));
  }
  std::string why;
  std::string text = extract_pdf_text(bytes, path_text(path), why);
  if (!why.empty()) fail(fmt::format("Failed to extract text from {}: {}", path_text(path), why));
  std::string body;
  body.reserve(text.size() + 1);
  // Line by line without a list of lines: one per line feed could be large.
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    body += text::trim_end(line);
    body += '\n';
  }
  std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) fail(fmt::format("No extractable text in PDF {}", path_text(path)));
  convert::MarkdownOut out(path_text(path));
  out.format("# {}\n\n> Imported from PDF: `{}`\n\n", convert::source_title(path, "Document"),
             convert::source_name(path, "file.pdf"));
  out.append(trimmed);
  out.append('\n');
  return out.take();
}

std::string docx_xml_to_text(std::string_view xml) {
  convert::MarkdownOut out("the document XML");
  docx_paragraphs(xml, out);
  return out.take();
}

std::string docx_to_markdown(const fs::path& path) {
  constexpr std::string_view kMember = "word/document.xml";
  std::string shown = path_text(path);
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
  if (!text::is_valid_utf8(xml)) fail(fmt::format("Failed to read DOCX XML: {}", convert::kInvalidUtf8));
  convert::MarkdownOut out(shown);
  out.format("# {}\n\n> Imported from Word: `{}`\n\n", convert::source_title(path, "Document"),
             convert::source_name(path, "file.docx"));
  if (!docx_paragraphs(xml, out)) fail(fmt::format("No extractable text in DOCX {}", shown));
  out.append('\n');
  return out.take();
}

}  // namespace quenza
