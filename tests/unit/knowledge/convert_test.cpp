/*
 * Checks the converters that turn CSV, text, Word and PDF files into Markdown by comparing whole
 * output strings, so headings, blank lines and final newlines are all fixed. Most tests run a
 * converter inside `outcome`, which gives back either the Markdown or the failure's message behind
 * "error: ", so one equality check serves both. Inputs are written to a temporary folder or read
 * from the fixtures folder. The input's file name becomes the title and the source line, so
 * renaming an input changes the expected text.
 */
#include "knowledge/convert/convert.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/outcome.hpp"
#include "support/pdf_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "support/test_paths.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::TempDir;
using testing::write_file;

const fs::path kFixtures = fs::path(QUENZA_SOURCE_DIR) / "tests/fixtures/convert";


// Writes the content before converting the same path, so a table of cases can reuse one name: each
// case replaces the text of the one before it.
std::string csv_outcome(const TempDir& dir, const std::string& name, const std::string& content) {
  write_file(dir / name, content);
  return outcome([&] { return csv_to_markdown(dir / name); });
}

// The one body expected from all the compression fixtures in EveryMemberCompression. They have to
// hold the same document, because only the title and the source line vary between them.
const std::string kDocBody =
    "A <b> & \"q\" 's'\n\nx y z\n\nTab\there\n\nLine\n\nbreak\n\nPagebreak\n\nCaf\u00e9 \u2014 d\u00e9j\u00e0";

TEST(ParseCsvLine, Fields) {
  using Fields = std::vector<std::string>;
  struct Case {
    std::string line;
    Fields want;
  };
  // A quote switches quoting on or off anywhere in a field, not just at its start: in `ab"c,d"e,f`
  // the first comma falls inside quotes and the second outside, giving `abc,de` and `f`. A doubled
  // quote inside quotes is one literal quote, so `"a""` yields `a"` and is still open when the
  // line ends, which is accepted. An empty line is one empty field, not zero fields. Spaces are
  // kept here; trimming happens later.
  for (const Case& c : {
           Case{"a,b", {"a", "b"}},
           Case{"", {""}},
           Case{"a,", {"a", ""}},
           Case{" a , b ", {" a ", " b "}},
           Case{"\"x,y\",z", {"x,y", "z"}},
           Case{"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
           Case{"ab\"c,d\"e,f", {"abc,de", "f"}},
           Case{"\"open", {"open"}},
           Case{"\"a\"b,c", {"ab", "c"}},
           Case{"\"\"", {""}},
           Case{"\"a\"\"", {"a\""}},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_csv_line(c.line), c.want);
  }
}

TEST(CsvToMarkdown, Layouts) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string want_section;
  };
  // Ends right after the Columns heading, so each case's want_section starts with the header
  // cells.
  const std::string head = "# t\n\n> Imported from CSV: `t.csv`\n\n## Sheet: Sheet1\n\n### Columns\n\n";
  // A lone row serves as both header and data, and an empty header cell is named by its position,
  // as in Column1. In the fourth case `,,only` has a value only beyond the two header columns, so
  // no line is written for it, yet it keeps its number and the next row is Row 3. Wholly blank
  // rows, as in the last case, go before numbering, so `v` is Row 1. A leading byte order mark
  // stays part of the first column's name.
  for (const Case& c : {
           Case{"Name, Age\nAnn,30\n", "Name | Age\n\n### Rows\n\n- Row 1: Name: Ann; Age: 30\n\n"},
           Case{"a,b", "a | b\n\n### Rows\n\n- Row 1: a: a; b: b\n\n"},
           Case{",x\r\n1,2\r\n", "Column1 | x\n\n### Rows\n\n- Row 1: Column1: 1; x: 2\n\n"},
           Case{"a,b\n1,2,3,4\n,,only\n5,\n", "a | b\n\n### Rows\n\n- Row 1: a: 1; b: 2\n- Row 3: a: 5\n\n"},
           Case{"q,r\n\"x, y\",\"say \"\"hi\"\"\"\nab\"c,d\"e,f\n",
                "q | r\n\n### Rows\n\n- Row 1: q: x, y; r: say \"hi\"\n- Row 2: q: abc,de; r: f\n\n"},
           Case{"\xEF\xBB\xBFid,v\n1,2\n", "\xEF\xBB\xBFid | v\n\n### Rows\n\n- Row 1: \xEF\xBB\xBFid: 1; v: 2\n\n"},
           Case{"\n , \nh\n\n,\nv\n", "h\n\n### Rows\n\n- Row 1: h: v\n\n"},
       }) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(csv_outcome(dir, "t.csv", c.content), head + c.want_section);
  }
}

TEST(CsvToMarkdown, FirstLinesOnly) {
  TempDir dir;
  std::string content = "n\n";
  // Counting from 1 makes each value equal to its row number. With the header the file has 3000
  // lines, of which the header and 2500 rows are converted.
  for (int i = 1; i < 3000; ++i) content += std::to_string(i) + "\n";
  std::string md = csv_outcome(dir, "big.csv", content);
  EXPECT_NE(md.find("- Row 2500: n: 2500\n\n"), std::string::npos);
  EXPECT_EQ(md.find("Row 2501"), std::string::npos);
  EXPECT_TRUE(md.ends_with("- Row 2500: n: 2500\n\n"));

  // Blank lines count against the limit before they are dropped.
  std::string padded = "n\n" + std::string(2500, '\n') + "late\n";
  EXPECT_EQ(csv_outcome(dir, "padded.csv", padded),
            "# padded\n\n> Imported from CSV: `padded.csv`\n\n## Sheet: Sheet1\n\n### Columns\n\nn\n\n### Rows\n\n- "
            "Row 1: n: n\n\n");
}

TEST(CsvToMarkdown, Failures) {
  TempDir dir;
  fs::path shown = dir / "e.csv";
  // Rows holding nothing but commas and spaces count as blank, so a file of several lines can
  // still be empty.
  EXPECT_EQ(csv_outcome(dir, "e.csv", "\n , ,\n,,,\n   \n"), "error: CSV is empty: " + shown.string());
  EXPECT_EQ(csv_outcome(dir, "e.csv", "caf\xe9\n"),
            "error: Failed to read CSV " + shown.string() + ": stream did not contain valid UTF-8");
  // The name holds a byte that is not valid UTF-8. The message has to show U+FFFD in its place, so
  // the text of the error stays valid.
  fs::path missing = dir / "gone\xff.csv";
  EXPECT_EQ(outcome([&] { return csv_to_markdown(missing); }),
            "error: Failed to read CSV " + (dir / "gone\uFFFD.csv").string() + ": No such file or directory");
}

TEST(TxtToMarkdown, BodiesAndFailures) {
  TempDir dir;
  struct Case {
    std::string name, content, want;
  };
  // Only the ends of the text are trimmed, so the indentation before `world` survives, and U+3000
  // counts as white space. Blank text is not an error here, unlike a blank CSV or PDF. A name of
  // just `.txt` is its own title, and a name that is not valid UTF-8 falls back to `Document` and
  // `file.txt`.
  for (const Case& c : {
           Case{"notes.txt", "  \n hello\n  world \n\n", "# notes\n\n> Imported from text: `notes.txt`\n\nhello\n  world\n"},
           Case{"blank.txt", " \n\t \u3000\n", "# blank\n\n> Imported from text: `blank.txt`\n\n\n"},
           Case{"a.b.txt", "x", "# a.b\n\n> Imported from text: `a.b.txt`\n\nx\n"},
           Case{".txt", "x", "# .txt\n\n> Imported from text: `.txt`\n\nx\n"},
           Case{"bad\xff.txt", "x", "# Document\n\n> Imported from text: `file.txt`\n\nx\n"},
           Case{"latin.txt", "caf\xe9",
                "error: Failed to read text file " + (dir / "latin.txt").string() + ": stream did not contain valid UTF-8"},
       }) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.content);
    EXPECT_EQ(outcome([&] { return txt_to_markdown(dir / c.name); }), c.want);
  }
}

TEST(TxtToMarkdown, FileThatGrewPastTheCap) {
  TempDir dir;
  // One byte over the limit is refused, while the file of exactly 8 MiB below still converts.
  write_file(dir / "big.txt", std::string(8 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(outcome([&] { return txt_to_markdown(dir / "big.txt"); }),
            "error: Failed to read text file " + (dir / "big.txt").string() + ": file too large (max 8 MB)");
  write_file(dir / "edge.txt", std::string(8 * 1024 * 1024, 'a'));
  // The expected size is that of the output for an empty body plus the body itself. Comparing
  // sizes keeps a mismatch from printing megabytes of text.
  EXPECT_EQ(outcome([&] { return txt_to_markdown(dir / "edge.txt"); }).size(),
            std::string("# edge\n\n> Imported from text: `edge.txt`\n\n\n").size() + 8 * 1024 * 1024);
}

TEST(DocxXmlToText, Machine) {
  struct Case {
    std::string xml, want;
  };
  // Numeric and unknown entities become a space. An entity name may hold 12 bytes: `abcdefghijkl`
  // fits and ends as a space, but with `abcdefghijklmnop` the thirteenth letter, `m`, overflows,
  // everything up to it is dropped and `nop;b` goes on as plain text. An entity still open at the
  // end of the input is dropped. The tab and paragraph tags count only in their exact form, so a
  // tab with an attribute or `</w:p >` adds nothing.
  for (const Case& c : {
           Case{"<w:p><w:t>a &lt; b &gt; c &amp; &quot;d&quot; &apos;e&apos;</w:t></w:p>", "a < b > c & \"d\" 'e'"},
           Case{"x&#65;y&#x41;z&nbsp;w", "x y z w"},
           Case{"<w:t>a</w:t><w:tab/><w:t>b</w:t>", "a\tb"},
           Case{"<w:p>one</w:p><w:p>two</w:p>", "one\n\ntwo"},
           Case{"a<w:br/>b<w:br w:type=\"page\"/>c", "a\n\nbc"},
           Case{"<w:tab w:val=\"x\"/>a</w:p >b", "ab"},
           Case{"a&abcdefghijklmnop;b", "anop;b"},
           Case{"a&abcdefghijkl;b", "a b"},
           Case{"<t a=\"&amp;\">x</t>&lt", "x"},
           Case{"x &amp", "x"},
           Case{"<w:p>  </w:p><w:p>\t</w:p>", ""},
           // The entity buffer counts bytes: six two-byte characters fill it.
           Case{"&\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9;z", ";z"},
       }) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(docx_xml_to_text(c.xml), c.want);
  }
}

TEST(DocxToMarkdown, EveryMemberCompression) {
  for (const char* name : {"doc_deflate", "doc_bzip2", "doc_lzma", "doc_xz", "doc_zstd"}) {
    SCOPED_TRACE(name);
    std::string file = std::string(name) + ".docx";
    EXPECT_EQ(outcome([&] { return docx_to_markdown(kFixtures / file); }),
              "# " + std::string(name) + "\n\n> Imported from Word: `" + file + "`\n\n" + kDocBody + "\n");
  }
}

TEST(DocxToMarkdown, WordDocument) {
  EXPECT_EQ(outcome([&] { return docx_to_markdown(kFixtures / "real.docx"); }),
            "# real\n\n> Imported from Word: `real.docx`\n\nFirst paragraph\n\nName\tValue\n\nBeforeAfter\n\n"
            "Fish & chips <cheap>\n");
}

TEST(DocxToMarkdown, Failures) {
  TempDir dir;
  auto text = [](const fs::path& p) { return outcome([&] { return docx_to_markdown(p); }); };
  std::string f = kFixtures.string();
  EXPECT_EQ(text(kFixtures / "no_text.docx"), "error: No extractable text in DOCX " + f + "/no_text.docx");
  EXPECT_EQ(text(kFixtures / "no_document.docx"),
            "error: DOCX missing document.xml (" + f + "/no_document.docx): specified file not found in archive");
  EXPECT_EQ(text(kFixtures / "not_zip.docx"),
            "error: Invalid DOCX " + f + "/not_zip.docx: Unrecognized archive format");
  // This message carries no path, unlike the other failures in this test.
  EXPECT_EQ(text(kFixtures / "latin1.docx"), "error: Failed to read DOCX XML: stream did not contain valid UTF-8");
  EXPECT_EQ(text(dir / "missing.docx"),
            "error: Failed to open DOCX " + (dir / "missing.docx").string() + ": No such file or directory");
}

TEST(DocxToMarkdown, MemberInflatingPastTheBound) {
  // A member that grows past the bound fails the whole conversion; no shortened text is returned.
  EXPECT_EQ(outcome([&] { return docx_to_markdown(kFixtures / "bomb.docx"); }),
            "error: Invalid DOCX " + kFixtures.string() + "/bomb.docx: word/document.xml inflates beyond 256 MiB");
}

TEST(PdfToMarkdown, TextAndFailures) {
  auto text = [](const std::string& name) { return outcome([&] { return pdf_to_markdown(kFixtures / name); }); };
  std::string f = kFixtures.string();
  // Pages are joined by one extra newline, which shows as a blank line between the first page's
  // last line and the second page.
  EXPECT_EQ(text("text.pdf"),
            "# text\n\n> Imported from PDF: `text.pdf`\n\nQuarterly report\nRevenue grew by 12%\n\nSecond page\n");
  EXPECT_EQ(text("blank.pdf"), "error: No extractable text in PDF " + f + "/blank.pdf");
  EXPECT_EQ(text("corrupt.pdf"),
            "error: Failed to extract text from " + f + "/corrupt.pdf: the file could not be parsed as a PDF document");
  EXPECT_EQ(text("locked.pdf"), "error: Failed to extract text from " + f + "/locked.pdf: the document is encrypted");
  EXPECT_EQ(text("missing.pdf"), "error: Failed to read PDF " + f + "/missing.pdf: No such file or directory");
}

// A document of many pages converts on several threads: every page's text
// once, in page order, whatever the number of pages (one short of a
// thread's share, several shares and a remainder).
TEST(PdfToMarkdown, ManyPagesInPageOrder) {
  TempDir dir;
  // With a share of 16 pages, 15 is one short, 16 is exactly one share, and 257 is sixteen shares
  // and one page left over.
  for (int pages : {15, 16, 257}) {
    SCOPED_TRACE(pages);
    write_file(dir / "big.pdf", testing::make_text_pdf(pages));
    std::string want = "# big\n\n> Imported from PDF: `big.pdf`\n\n";
    for (int p = 0; p < pages; ++p) {
      if (p) want += '\n';
      // Has to match the wording, the 40 lines per page and the numbering from 0 that
      // make_text_pdf uses.
      for (int line = 0; line < 40; ++line) want += fmt::format("Page {} line {} of the benchmark text.\n", p, line);
    }
    EXPECT_EQ(outcome([&] { return pdf_to_markdown(dir / "big.pdf"); }), want);
  }
}

TEST(RowsToMarkdownSections, OneRowIsHeaderAndData) {
  EXPECT_EQ(rows_to_markdown_sections("S", {{" a ", "", "c"}}),
            "## Sheet: S\n\n### Columns\n\na | Column2 | c\n\n### Rows\n\n- Row 1: a: a; c: c\n\n");
  // Blank rows are not removed at this level, so numbering counts them: `{}` is Row 1, `{" ",
  // "x"}` is Row 2 with its only value outside the single column, and `y` is written as Row 3. The
  // CSV path gets other numbers because it drops blank rows first.
  EXPECT_EQ(rows_to_markdown_sections("S", {{"a"}, {}, {" ", "x"}, {"y"}}),
            "## Sheet: S\n\n### Columns\n\na\n\n### Rows\n\n- Row 3: a: y\n\n");
}

}  // namespace
}  // namespace quenza
