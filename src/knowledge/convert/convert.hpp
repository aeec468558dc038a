#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Converters of documents into one Markdown knowledge file each. All of them
// are synchronous and blocking: run them on the blocking pool. Each reads its
// source by path and returns the Markdown or throws quenza::Error with the
// user-facing text; paths in the texts are written lossily (U+FFFD).
namespace quenza {

// "# <stem>\n\n> Imported from text: `<name>`\n\n<body>\n", the body the file
// trimmed. Throws "Failed to read text file <path>: <why>" (invalid UTF-8:
// "stream did not contain valid UTF-8"; over 8 MiB: "file too large (max 8 MB)").
std::string txt_to_markdown(const std::filesystem::path& path);

// One CSV line into fields: a quote opens quoted mode anywhere, a doubled
// quote inside it is one quote, a quote before any other character closes it;
// fields are not trimmed.
std::vector<std::string> parse_csv_line(std::string_view line);

// The CSV head and the "Sheet1" section of the first 2501 lines' non-blank
// rows. Throws "Failed to read CSV <path>: <why>" or "CSV is empty: <path>".
std::string csv_to_markdown(const std::filesystem::path& path);

// The section of one sheet: column names from the first row ("ColumnN" for
// blank ones), then "- Row n: name: cell; ..." for every data row with a
// non-blank cell under a name.
std::string rows_to_markdown_sections(std::string_view sheet_name,
                                      const std::vector<std::vector<std::string>>& rows);
namespace convert {
class MarkdownOut;
}
// The same section appended to `out`, which stops it at the output cap.
void rows_to_markdown_sections(convert::MarkdownOut& out, std::string_view sheet_name,
                               const std::vector<std::vector<std::string>>& rows);

// The text of every page, lines stripped of trailing white space. Throws
// "Failed to read PDF <path>: <why>", "Failed to extract text from <path>:
// <why>" (unparsable, encrypted, or more than 5000 pages) or "No
// extractable text in PDF <path>".
std::string pdf_to_markdown(const std::filesystem::path& path);

// The text of word/document.xml only. Throws "Failed to open DOCX <path>:
// <why>", "Invalid DOCX <path>: <why>" (not a ZIP, or the member inflates
// past 256 MiB), "DOCX missing document.xml (<path>): <why>", "Failed to read
// DOCX XML: <why>" or "No extractable text in DOCX <path>".
// Every converter fails with "Too much text in <path>: the Markdown would
// pass 64 MiB" rather than produce more.
std::string docx_to_markdown(const std::filesystem::path& path);

// Paragraphs, tabs and plain breaks of the document XML as text: markup
// stripped, the five named entities decoded (any other entity one space),
// lines trimmed, blank ones dropped, the rest joined by blank lines.
std::string docx_xml_to_text(std::string_view xml);

}  // namespace quenza
