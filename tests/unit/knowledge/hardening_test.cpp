// Hostile and unlucky documents: each case is generated here, small, and
// describes far more than it holds or breaks what a writer expects.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/convert/convert.hpp"
#include "knowledge/convert/spreadsheet.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/outcome.hpp"
#include "support/zip_fixture.hpp"
#include "support/test_paths.hpp"
#include "util/error.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::read_file;
using testing::run_sync;
using testing::outcome;
using testing::TempDir;
using testing::write_file;
using testing::write_ods;
using testing::write_xlsx;
using testing::XlsxParts;


std::string too_much(const fs::path& path) {
  return "error: Too much text in " + path.string() + ": the Markdown would pass 64 MiB";
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A PDF of `pages` pages that all draw the same small content stream.
std::string shared_stream_pdf(int pages) {
  std::vector<std::size_t> offsets;
  std::string pdf = "%PDF-1.4\n";
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + i) + " 0 R ";
  object("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids +
         "] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
  std::string stream = "BT /F1 12 Tf 72 720 Td (Same page) Tj ET";
  object("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  for (int i = 0; i < pages; ++i) object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) pdf += fmt::format("{:010} 00000 n \n", at);
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Elements nested 50,000 deep in one small workbook part: refused as a
// workbook that cannot be opened, not walked until the stack runs out.
TEST(HostileSpreadsheets, DeeplyNestedPartsFailToOpen) {
  TempDir dir;
  const std::string nest = repeat("<x>", 50000) + repeat("</x>", 50000);
  struct Case {
    std::string member;
    XlsxParts parts;
  };
  std::vector<Case> cases(3);
  cases[0].member = "xl/workbook.xml";
  cases[0].parts.workbook.insert(cases[0].parts.workbook.size() - std::string("</workbook>").size(), nest);
  cases[1].member = "xl/styles.xml";
  cases[1].parts.styles = "<styleSheet>" + nest + "</styleSheet>";
  cases[2].member = "xl/_rels/workbook.xml.rels";
  cases[2].parts.rels.insert(cases[2].parts.rels.size() - std::string("</Relationships>").size(), nest);
  for (Case& c : cases) {
    SCOPED_TRACE(c.member);
    c.parts.sheet_data = "<row r=\"1\">" + cell("A1", "a") + "</row>";
    fs::path path = dir / "nested.xlsx";
    write_xlsx(path, c.parts);
    EXPECT_EQ(outcome([&] { return spreadsheet_to_markdown(path); }),
              "error: Failed to open spreadsheet " + path.string() + ": " + c.member +
                  ": elements nested deeper than 256");
  }
}

// A shared-string index is a whole number; anything else is an empty cell.
TEST(HostileSpreadsheets, SharedStringIndexMustBeAnInteger) {
  TempDir dir;
  XlsxParts parts;
  parts.shared_strings = "<sst><si><t>zero</t></si><si><t>one</t></si></sst>";
  std::string rows = "<row r=\"1\">" + cell("A1", "v") + cell("B1", "k") + "</row>";
  const std::vector<std::string> values{"1", "nan", "0.9999999999", "1e0", "-1", " 1 ", "18446744073709551617"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string r = std::to_string(i + 2);
    rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + values[i] + "</v></c>" + cell("B" + r, values[i]) +
            "</row>";
  }
  parts.sheet_data = rows;
  write_xlsx(dir / "index.xlsx", parts);
  EXPECT_EQ(outcome([&] { return spreadsheet_to_markdown(dir / "index.xlsx"); }),
            "# index\n\n> Imported from spreadsheet: `index.xlsx`\n\n## Sheet: S\n\n### Columns\n\nv | k\n\n"
            "### Rows\n\n- Row 1: v: one; k: 1\n- Row 2: k: nan\n- Row 3: k: 0.9999999999\n- Row 4: k: 1e0\n"
            "- Row 5: k: -1\n- Row 6: v: one; k: 1\n- Row 7: k: 18446744073709551617\n\n");
}

// Space runs are counted against the cell before they are allocated: the
// cell is cut at its limit and the rows after it stay.
TEST(HostileSpreadsheets, OdsSpaceRunsAreCutAtTheCellLimit) {
  TempDir dir;
  auto row = [](const std::string& inner) {
    return "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>" + inner +
           "</text:p></table:table-cell></table:table-row>";
  };
  write_ods(dir / "spaces.ods",
            row("name") + row(repeat("<text:s text:c=\"1024\"/>", 70000) + "hidden") + row("kept"));
  EXPECT_EQ(outcome([&] { return spreadsheet_to_markdown(dir / "spaces.ods"); }),
            "# spaces\n\n> Imported from spreadsheet: `spaces.ods`\n\n## Sheet: T\n\n### Columns\n\nname\n\n"
            "### Rows\n\n- Row 1: name: kept\n\n");
}

// Row lines repeat the column names, so a small file can ask for gigabytes
// of Markdown; every converter stops at one cap while it writes.
TEST(HostileDocuments, OutputStopsAtTheCap) {
  TempDir dir;
  const std::string wide(1024 * 1024, 'h');

  std::string csv = wide + ",b\n" + repeat("x,y\n", 2500);
  write_file(dir / "wide.csv", csv);
  EXPECT_EQ(outcome([&] { return csv_to_markdown(dir / "wide.csv"); }), too_much(dir / "wide.csv"));

  XlsxParts parts;
  parts.shared_strings = "<sst><si><t>" + wide + "</t></si></sst>";
  std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
  for (int r = 2; r <= 2501; ++r) rows += "<row r=\"" + std::to_string(r) + "\">" + cell("A" + std::to_string(r), "x") + "</row>";
  parts.sheet_data = rows;
  write_xlsx(dir / "wide.xlsx", parts);
  EXPECT_EQ(outcome([&] { return spreadsheet_to_markdown(dir / "wide.xlsx"); }), too_much(dir / "wide.xlsx"));

  write_ods(dir / "wide.ods",
            "<table:table-row><table:table-cell table:number-columns-repeated=\"100\" office:value-type=\"string\">"
            "<text:p>" + std::string(64 * 1024, 'n') + "</text:p></table:table-cell></table:table-row>"
            "<table:table-row table:number-rows-repeated=\"2499\"><table:table-cell "
            "table:number-columns-repeated=\"100\" office:value-type=\"string\"><text:p>x</text:p>"
            "</table:table-cell></table:table-row>");
  EXPECT_EQ(outcome([&] { return spreadsheet_to_markdown(dir / "wide.ods"); }), too_much(dir / "wide.ods"));
}

// Thousands of pages drawing one stream cost time however little they add;
// a document with more pages than any import takes is refused up front.
TEST(HostileDocuments, PdfPageLimit) {
  TempDir dir;
  write_file(dir / "few.pdf", shared_stream_pdf(3));
  EXPECT_EQ(outcome([&] { return pdf_to_markdown(dir / "few.pdf"); }),
            "# few\n\n> Imported from PDF: `few.pdf`\n\nSame page\n\nSame page\n\nSame page\n");
  write_file(dir / "many.pdf", shared_stream_pdf(5001));
  EXPECT_EQ(outcome([&] { return pdf_to_markdown(dir / "many.pdf"); }),
            "error: Failed to extract text from " + (dir / "many.pdf").string() +
                ": the document has more than 5000 pages");
}

class HostileImport : public ::testing::Test {
 protected:
  void SetUp() override { m_env.add_project("p1"); }
  fs::path memory() { return m_env.default_memory_dir("p1"); }
  ImportStats ingest(std::vector<std::string> paths, OnDuplicate policy = OnDuplicate::KeepBoth) {
    return run_sync(ingest_local_paths(m_env.app(), "p1", std::move(paths), policy));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(memory())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  KnowledgeEnv m_env;
  TempDir m_src;
};

// A failing file is one of the run's errors; the batch goes on and nothing
// half-made is left.
TEST_F(HostileImport, BadFilesFailAloneAndWriteNothing) {
  XlsxParts parts;
  parts.workbook.insert(parts.workbook.size() - std::string("</workbook>").size(),
                        repeat("<x>", 50000) + repeat("</x>", 50000));
  write_xlsx(m_src / "nested.xlsx", parts);
  write_file(m_src / "wide.csv", std::string(1024 * 1024, 'h') + ",b\n" + repeat("x,y\n", 2500));
  write_file(m_src / "good.csv", "a,b\n1,2\n");
  ImportStats stats =
      ingest({(m_src / "nested.xlsx").string(), (m_src / "wide.csv").string(), (m_src / "good.csv").string()});
  EXPECT_EQ(stats.errors,
            (std::vector<std::string>{"Failed to open spreadsheet " + (m_src / "nested.xlsx").string() +
                                          ": xl/workbook.xml: elements nested deeper than 256",
                                      too_much(m_src / "wide.csv").substr(7)}));
  EXPECT_EQ(stats.sheets, 1u);
  EXPECT_EQ(stats.skipped, 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"good.md"}));
}

// A Markdown file that grew after it was screened is copied no further than
// the cap: it fails with the screening's own text instead of landing whole.
TEST_F(HostileImport, MarkdownCopyStopsAtTheCap) {
  write_file(m_src / "grown.MD", std::string(kTextKindCap + 1, 'm'));
  write_file(m_src / "exact.md", std::string(kTextKindCap, 'm'));
  ImportStats stats;
  fs::create_directories(memory());
  for (const char* name : {"grown.MD", "exact.md"})
    run_sync(ingest_one_file_trusted(m_env.app(), "p1", m_src / name, memory(), stats, OnDuplicate::KeepBoth));
  EXPECT_EQ(stats.errors, (std::vector<std::string>{(m_src / "grown.MD").string() +
                                                    ": Blocked: file too large (max 8 MB for .md)."}));
  EXPECT_EQ(stats.md, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"exact.md"}));
  EXPECT_EQ(fs::file_size(memory() / "exact.md"), kTextKindCap);
}

// Staging files of an import that was killed go at the next import of the
// project and at start-up.
TEST_F(HostileImport, StaleStagingFilesAreRemoved) {
  fs::create_directories(memory() / ".import-kept-folder.part");
  write_file(memory() / ".import-0b6f4a9e-1111-4222-8333-944455556666.part", "left by a killed import");
  write_file(memory() / ".notes.md.1234abcd.part", "not an import's");
  write_file(m_src / "a.md", "# a");
  ingest({(m_src / "a.md").string()});
  EXPECT_EQ(names(), (std::vector<std::string>{".import-kept-folder.part", ".notes.md.1234abcd.part", "a.md"}));

  write_file(memory() / ".import-second.part", "killed again");
  m_env.add_project("p2", std::nullopt, (m_src / "p2-memory").string());
  write_file(m_src / "p2-memory" / ".import-third.part", "and again");
  // The other writers' temporary files go at start-up only, and only those
  // a writer left before the sweep began.
  const auto earlier_run = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::string uuid = "0b6f4a9e-1111-4222-8333-944455556666";
  const std::vector<std::string> stale = {".code-rag-manifest.json." + uuid + ".part", ".stage.1234abcd.part",
                                          ".notes.md.1234abcd.part"};
  for (const std::string& name : stale) {
    if (!fs::exists(memory() / name)) write_file(memory() / name, "left by a killed writer");
    fs::last_write_time(memory() / name, earlier_run);
  }
  const std::vector<std::string> kept = {".code-map.md." + uuid + ".part", ".code-rag-manifest.json.part",
                                         ".notes.md.1234ABCD.part", "notes.md.1234abcd.part", ".x.0b6f4a9e.part.md"};
  for (const std::string& name : kept) write_file(memory() / name, "a running writer's, or no temporary name");
  fs::last_write_time(memory() / kept[1], earlier_run);
  run_sync(sweep_stale_import_files(m_env.app()));
  EXPECT_FALSE(fs::exists(memory() / ".import-second.part"));
  EXPECT_FALSE(fs::exists(m_src / "p2-memory" / ".import-third.part"));
  EXPECT_FALSE(fs::exists(m_env.default_memory_dir("p2")));  // nothing is created by the sweep
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(memory() / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(memory() / name)) << name;
  EXPECT_TRUE(fs::is_directory(memory() / ".import-kept-folder.part"));
}

// A replacing import puts its new file in place before an earlier copy or
// its record goes: when the new file cannot take the plain name, the earlier
// copy and its record stay.
TEST_F(HostileImport, AReplaceThatCannotPlaceItsFileKeepsTheEarlierCopy) {
  write_file(memory() / "folder-2.md", "# earlier copy");
  write_file(memory() / "folder.md" / "inside.md", "a folder where the new file would go");
  m_env.ok("list_knowledge_files", {{"projectId", "p1"}});
  write_file(m_src / "folder.txt", "text");
  ImportStats replace = ingest({(m_src / "folder.txt").string()}, OnDuplicate::Replace);
  EXPECT_EQ(replace.skipped, 1u);
  EXPECT_EQ(testing::read_file(memory() / "folder-2.md"), "# earlier copy");
  EXPECT_EQ(m_env.column("SELECT filename FROM knowledge_files WHERE project_id = 'p1'"),
            std::vector<std::string>{"folder-2.md"});

  // Once the name is free, the new file takes it and the earlier copy goes.
  fs::remove_all(memory() / "folder.md");
  replace = ingest({(m_src / "folder.txt").string()}, OnDuplicate::Replace);
  EXPECT_TRUE(replace.errors.empty());
  EXPECT_FALSE(fs::exists(memory() / "folder-2.md"));
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM knowledge_files WHERE filename = 'folder-2.md'"), 0);
  EXPECT_NE(testing::read_file(memory() / "folder.md").find("text"), std::string::npos);
}

// A name the file system refuses is reported with the system's text.
TEST_F(HostileImport, UnwritableNamesAreErrors) {
  fs::create_directories(memory());
  const std::string long_stem(252, 'l');
  write_file(memory() / (long_stem + ".md"), "taken");
  write_file(m_src / (long_stem + ".md"), "text");
  fs::create_symlink(m_src / "nowhere", memory() / "dangling.md");
  write_file(m_src / "dangling.txt", "text");
  fs::create_directories(memory() / "folder.md");
  write_file(m_src / "folder.txt", "text");

  ImportStats keep = ingest({(m_src / (long_stem + ".md")).string(), (m_src / "dangling.txt").string()});
  ImportStats replace = ingest({(m_src / "folder.txt").string()}, OnDuplicate::Replace);
  EXPECT_EQ(keep.errors, (std::vector<std::string>{
                             "Could not write " + long_stem + "-2.md: File name too long (os error 36)",
                             "Could not write dangling.md: File exists (os error 17)"}));
  EXPECT_EQ(keep.skipped, 2u);
  EXPECT_EQ(replace.errors, (std::vector<std::string>{"Could not write folder.md: Is a directory (os error 21)"}));
  for (const auto& e : fs::directory_iterator(memory()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".import-")) << e.path();
}

// Only the ends of a memory file can hold its converter's source line, so
// only they are read: the line at the top or at the end of a large file
// counts, a mention in its middle does not.
TEST_F(HostileImport, DuplicateCheckReadsOnlyWhereTheSourceLineStands) {
  fs::create_directories(memory());
  const std::string filler = repeat("an unrelated line of notes\n", 4000);
  write_file(memory() / "top.md", "# r\n\n> Imported from PDF: `report.pdf`\n\n" + filler);
  write_file(memory() / "end.md",
             "# r\n\n" + filler + "\n\n> Source: photo/screenshot `report.pdf` \xC2\xB7 vision model `m`\n");
  write_file(memory() / "middle.md", filler + "> Imported from PDF: `report.pdf`\n" + filler);
  write_file(m_src / "report.pdf", "%PDF");
  write_file(m_src / "other.pdf", "%PDF");
  Json dups = m_env.ok("check_knowledge_duplicates",
                       {{"projectId", "p1"},
                        {"sourcePaths", {(m_src / "report.pdf").string(), (m_src / "other.pdf").string()}}});
  ASSERT_EQ(dups.size(), 1u);
  std::vector<std::string> existing = dups[0]["existingNames"];
  std::sort(existing.begin(), existing.end());
  EXPECT_EQ(existing, (std::vector<std::string>{"end.md", "top.md"}));
}

// The xls library has read out of bounds on a crafted workbook (a fuzz
// finding): xls files are read in a child process, so such a file fails
// alone, with a text, and the rest of the batch is imported.
TEST_F(HostileImport, CrashingXlsReaderFailsAlone) {
  const fs::path crafted =
      fs::path(QUENZA_SOURCE_DIR) / "tests" / "fuzz_crashes" / "xls" / "xls-freexl-iconv-underflow.xls";
  fs::copy_file(crafted, m_src / "crafted.xls");
  write_file(m_src / "good.csv", "a,b\n1,2\n");
  ImportStats stats = ingest({(m_src / "crafted.xls").string(), (m_src / "good.csv").string()});
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer ends the child at the bad read.
  EXPECT_EQ(stats.errors, (std::vector<std::string>{"Failed to open spreadsheet " + (m_src / "crafted.xls").string() +
                                                    ": the xls reader stopped on this file (it may be damaged)"}));
#endif
  std::vector<std::string> written = names();
  EXPECT_TRUE(std::find(written.begin(), written.end(), "good.md") != written.end());
}

}  // namespace
}  // namespace quenza
