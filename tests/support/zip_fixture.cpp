/*
 * Writes ZIP archives through libarchive and builds small spreadsheet documents on top of them.
 * The xlsx and ods writers only put together member names and XML text; write_zip does the file
 * work and throws with the library's message when a step it checks fails. Caller text goes into
 * the XML unescaped, so it must already be well formed.
 */
#include "support/zip_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace quenza::testing {

void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& members) {
  // The deleters free the archive and each entry on the throwing paths too.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_zip(a.get());
  archive_write_set_options(a.get(), "zip:compression=deflate");
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& [name, content] : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    // The size must be set before the header is written, as libarchive limits the member's data to
    // it.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), content.data(), content.size()) < 0)
      throw std::runtime_error(archive_error_string(a.get()));
  }
  // Closing writes the central directory, so it can still fail. It is called here by hand because
  // the deleter would discard the result.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
}

void write_xlsx(const std::filesystem::path& path, const XlsxParts& parts) {
  // The sheet's path must agree with the rels part: the default target worksheets/sheet1.xml is
  // relative to xl/.
  std::vector<std::pair<std::string, std::string>> members{
      {"xl/workbook.xml", parts.workbook},
      {"xl/_rels/workbook.xml.rels", parts.rels},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           parts.sheet_data + "</sheetData></worksheet>"}};
  // An empty styles or shared strings text leaves the member out altogether, so a reader meets a
  // missing part, not an empty one.
  if (!parts.styles.empty()) members.emplace_back("xl/styles.xml", parts.styles);
  if (!parts.shared_strings.empty()) members.emplace_back("xl/sharedStrings.xml", parts.shared_strings);
  write_zip(path, members);
}

// The office, table and text prefixes are declared on the root element, so the rows can use them
// without declaring them again.
void write_ods(const std::filesystem::path& path, const std::string& rows) {
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                   {"content.xml",
                    R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
                    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
                    R"(<office:body><office:spreadsheet><table:table table:name="T">)" +
                        rows + "</table:table></office:spreadsheet></office:body></office:document-content>"}});
}

}  // namespace quenza::testing
