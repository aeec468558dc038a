// Converter benchmarks over inputs generated here: a 100-page PDF, a docx
// whose document.xml is 1 MiB, a CSV of 2501 lines × 20 fields, an xlsx
// sheet of 2500 × 50 and an ods with a million repeated empty rows.
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "knowledge/convert/convert.hpp"
#include "knowledge/convert/spreadsheet.hpp"
#include "support/pdf_fixture.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using quenza::testing::write_file;

// Measures how long the document converters take and how much memory the process has used at its
// peak. Each benchmark generates its input in one scratch directory, which is made on first use
// and lives until the program exits, and then hands the path to a timed loop. Generation stays
// outside that loop, and since the library may call a benchmark several times, a repeated call
// simply writes the same file again. File names must therefore differ between benchmarks.
const quenza::testing::TempDir& scratch() {
  static quenza::testing::TempDir dir;
  return dir;
}

// Packs the members in the given order with libarchive, whose calls depend on order: format before
// opening, entry details before the header, header before the data.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size goes into the header, so it must be known before any data is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, without which readers can't find the members.
  archive_write_close(a);
  archive_write_free(a);
}

// Adds whole paragraphs until the size is reached, so the result exceeds the request by less than
// one paragraph plus the closing tags. The entities and the tab give the converter more to handle
// than plain text.
std::string make_document_xml(std::size_t bytes) {
  std::string xml = "<?xml version=\"1.0\"?><w:document><w:body>";
  for (int i = 0; xml.size() < bytes; ++i) {
    xml += fmt::format("<w:p><w:r><w:t>Paragraph {} with &amp; entities &lt;and&gt; text</w:t></w:r>"
                       "<w:r><w:tab/><w:t>more</w:t></w:r></w:p>", i);
  }
  return xml + "</w:body></w:document>";
}

// The first line holds bare column names; later fields are quoted because each contains a comma.
// Row 3, column 2 is "v3,2", one field and not two, so 2501 lines mean a header and 2500 data
// rows.
std::string make_csv(int lines, int fields) {
  std::string csv;
  for (int r = 0; r < lines; ++r) {
    for (int c = 0; c < fields; ++c) {
      if (c) csv += ',';
      csv += r == 0 ? fmt::format("col{}", c) : fmt::format("\"v{},{}\"", r, c);
    }
    csv += '\n';
  }
  return csv;
}

// Turns a zero-based index into spreadsheet letters. There is no zero digit, hence the shift by
// one at each step: 27 becomes 28, gives B, leaves 1, gives A, and so yields AB.
std::string column_name(int c) {
  std::string name;
  for (++c; c > 0; c = (c - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (c - 1) % 26));
  return name;
}

void make_xlsx(const fs::path& path, int rows, int cols) {
  std::string sheet = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (int r = 1; r <= rows; ++r) {
    sheet += fmt::format("<row r=\"{}\">", r);
    // Even columns hold inline text, which needs no shared string table, and odd ones hold
    // numbers: row 2, column 3 is cell D2 with 6.5.
    for (int c = 0; c < cols; ++c) {
      std::string ref = column_name(c) + std::to_string(r);
      sheet += c % 2 ? fmt::format("<c r=\"{}\"><v>{}.5</v></c>", ref, r * c)
                     : fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>cell {}</t></is></c>", ref, ref);
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  // The sheet is found in steps: the workbook names rId1, the relationships map it to a target
  // relative to xl/, and that is the third member.
  write_zip(path, {{"xl/workbook.xml",
                    "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Big\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                   {"xl/_rels/workbook.xml.rels",
                    "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                   {"xl/worksheets/sheet1.xml", sheet}});
}

void make_repeated_ods(const fs::path& path) {
  std::string content =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"Data\">";
  // Each row has two filled cells and 16,382 repeated empty ones, 16,384 columns in all.
  for (int r = 0; r < 200; ++r) {
    content += fmt::format("<table:table-row><table:table-cell office:value-type=\"string\"><text:p>row {}</text:p>"
                           "</table:table-cell><table:table-cell office:value-type=\"float\" office:value=\"{}\"/>"
                           "<table:table-cell table:number-columns-repeated=\"16382\"/></table:table-row>",
                           r, r);
  }
  // With the 200 rows above this makes 1,048,576 rows. Expanding the repeats literally would
  // create about 17 billion cells, so this input shows whether the converter skips them.
  content += "<table:table-row table:number-rows-repeated=\"1048376\"><table:table-cell "
             "table:number-columns-repeated=\"16384\"/></table:table-row></table:table></office:spreadsheet>"
             "</office:body></office:document-content>";
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

// Linux gives ru_maxrss in KiB, hence the division. It is the highest value since the process
// started and never falls, so it includes input generation and earlier benchmarks.
void report_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Takes any callable that accepts a path. The result goes to DoNotOptimize so that the conversion
// can't be dropped as unused.
template <class Convert>
void run(benchmark::State& state, const fs::path& path, Convert convert) {
  for (auto _ : state) benchmark::DoNotOptimize(convert(path));
  report_memory(state);
}

void BM_Pdf100Pages(benchmark::State& state) {
  fs::path path = scratch() / "bench.pdf";
  write_file(path, quenza::testing::make_text_pdf(100));
  run(state, path, quenza::pdf_to_markdown);
}

void BM_DocxOneMiB(benchmark::State& state) {
  fs::path path = scratch() / "bench.docx";
  // The 1 MiB is the size of the XML before zip compression; the file on disk is smaller.
  write_zip(path, {{"word/document.xml", make_document_xml(1024 * 1024)}});
  run(state, path, quenza::docx_to_markdown);
}

void BM_Csv2501x20(benchmark::State& state) {
  fs::path path = scratch() / "bench.csv";
  write_file(path, make_csv(2501, 20));
  run(state, path, quenza::csv_to_markdown);
}

void BM_Xlsx2500x50(benchmark::State& state) {
  fs::path path = scratch() / "bench.xlsx";
  make_xlsx(path, 2500, 50);
  run(state, path, quenza::spreadsheet_to_markdown);
}

void BM_OdsRepeatedRows(benchmark::State& state) {
  fs::path path = scratch() / "bench.ods";
  make_repeated_ods(path);
  run(state, path, quenza::spreadsheet_to_markdown);
}

// One document of 508 pages: the converter (arg 0) beside poppler's own
// pdftotext on the same file in the same run (arg 1, one process each time,
// its text written to a file as it does by default).
void BM_Pdf508PagesBesidePdftotext(benchmark::State& state) {
  fs::path path = scratch() / "bench-508.pdf";
  write_file(path, quenza::testing::make_text_pdf(508));
  if (state.range(0) == 0) {
    std::size_t bytes = 0;
    for (auto _ : state) bytes = quenza::pdf_to_markdown(path).size();
    state.counters["markdown_KiB"] = static_cast<double>(bytes) / 1024.0;
  } else {
    // Quoted so that the shell passes each path as one argument. The time includes starting the
    // shell and the process.
    const std::string command = "pdftotext '" + path.string() + "' '" + (scratch() / "bench-508.txt").string() + "'";
    for (auto _ : state)
      if (std::system(command.c_str()) != 0) state.SkipWithError("pdftotext failed");
  }
  // RUSAGE_SELF leaves out child processes, so with argument 1 this figure doesn't show
  // pdftotext's memory.
  report_memory(state);
}

BENCHMARK(BM_Pdf100Pages)->Unit(benchmark::kMillisecond);
// Wall time is needed here: the child's work isn't part of this process's CPU time, so CPU time
// would make pdftotext look almost free.
BENCHMARK(BM_Pdf508PagesBesidePdftotext)->ArgName("ours0_pdftotext1")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocxOneMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Csv2501x20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx2500x50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OdsRepeatedRows)->Unit(benchmark::kMillisecond);

}  // namespace
