/*
 * Checks how workbooks turn into Markdown, from the text of a single cell up to whole documents.
 * Most tests run a fixture through convert() and compare the result with text put together by
 * head() and section(), so a change to the layout belongs in those two helpers. Failures come back
 * from convert() as text too, which lets good and bad workbooks share one kind of comparison. The
 * last test also opens a reader directly, because the conversion hides why a sheet could not be
 * read.
 */
#include "knowledge/convert/spreadsheet.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "support/test_paths.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;

const fs::path kSheetFixtures = fs::path(QUENZA_SOURCE_DIR) / "tests/fixtures/convert";

// Folds a thrown Error into the returned string behind "error: ", so a failed conversion shows its
// message in the comparison. An exception that is not an Error passes through and fails the test.
std::string convert(const std::string& name) {
  try {
    return spreadsheet_to_markdown(kSheetFixtures / name);
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Ends in a blank line, so a section can follow directly. The stem is passed separately because
// the heading drops the extension while the import note keeps it.
std::string head(const std::string& stem, const std::string& name) {
  return "# " + stem + "\n\n> Imported from spreadsheet: `" + name + "`\n\n";
}

// The rows argument must bring a newline after its last row; the one added here then leaves a
// blank line at the end of the section.
std::string section(const std::string& sheet, const std::string& columns, const std::string& rows) {
  return "## Sheet: " + sheet + "\n\n### Columns\n\n" + columns + "\n\n### Rows\n\n" + rows + "\n";
}

TEST(CellDisplay, EveryKind) {
  struct Case {
    CellValue value;
    std::string want;
  };
  // Doubles print without an exponent (1.5e-7 becomes 0.00000015), whole ones lose the fraction,
  // and negative zero loses its sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it would come out changed if integers were routed through double. Plain strings are trimmed,
  // but IsoText keeps its surrounding spaces.
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {
           Case{std::monostate{}, ""},
           Case{std::int64_t{-12}, "-12"},
           Case{std::int64_t{9007199254740993}, "9007199254740993"},
           Case{42.0, "42"},
           Case{-0.0, "0"},
           Case{-7.0, "-7"},
           Case{2.5, "2.5"},
           Case{0.1, "0.1"},
           Case{1e15, "1000000000000000"},
           Case{999999999999999.0, "999999999999999"},
           Case{1.5e-7, "0.00000015"},
           Case{std::nan(""), "NaN"},
           Case{inf, "inf"},
           Case{-inf, "-inf"},
           Case{std::string("  padded \t"), "padded"},
           Case{true, "true"},
           Case{false, "false"},
           Case{IsoText{" 2024-03-01 "}, " 2024-03-01 "},
           Case{SerialDateTime{45000, false, false},
                "ExcelDateTime { value: 45000.0, datetime_type: DateTime, is_1904: false }"},
           Case{SerialDateTime{1.25, true, true},
                "ExcelDateTime { value: 1.25, datetime_type: TimeDelta, is_1904: true }"},
           Case{CellError::Div0, "ERR:Div0"},
           Case{CellError::NA, "ERR:NA"},
           Case{CellError::Name, "ERR:Name"},
           Case{CellError::Null, "ERR:Null"},
           Case{CellError::Num, "ERR:Num"},
           Case{CellError::Ref, "ERR:Ref"},
           Case{CellError::Value, "ERR:Value"},
           Case{CellError::GettingData, "ERR:GettingData"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cell_display(c.value), c.want);
  }
}

TEST(SpreadsheetToMarkdown, SkippedFirstSheetStillGetsTheRule) {
  // The rule stands before Data even though no section precedes it. It therefore depends on the
  // sheet's position in the workbook, not on whether something has already been written.
  EXPECT_EQ(convert("second_sheet.xlsx"), head("second_sheet", "second_sheet.xlsx") + "\n---\n\n" +
                                              section("Data", "Name | Qty", "- Row 1: Name: Pen; Qty: 3\n"));
}

TEST(SpreadsheetToMarkdown, FirstTwentySheets) {
  std::string want = head("sheets25", "sheets25.xlsx");
  // The expected text stops after S20, and the comparison is exact, so output from a further sheet
  // would fail it. The rule goes between sections, hence none before S1.
  for (int i = 1; i <= 20; ++i) {
    std::string v = "v" + std::to_string(i);
    if (i > 1) want += "\n---\n\n";
    want += section("S" + std::to_string(i), v, "- Row 1: " + v + ": " + v + "\n");
  }
  EXPECT_EQ(convert("sheets25.xlsx"), want);
}

TEST(SpreadsheetToMarkdown, FirstRowsOfTheRange) {
  // The header counts towards the row limit. It holds 1, so data row n shows n + 1, and the last
  // one, Row 2499, shows 2500: 2499 data rows plus the header make 2500.
  std::string md = convert("rows2600.xlsx");
  EXPECT_TRUE(md.starts_with(head("rows2600", "rows2600.xlsx") + "## Sheet: Long\n\n### Columns\n\n1\n\n### Rows\n\n"
                             "- Row 1: 1: 2\n"));
  EXPECT_TRUE(md.ends_with("- Row 2499: 1: 2500\n\n"));
  EXPECT_EQ(md.find("2501"), std::string::npos);
}

TEST(SpreadsheetToMarkdown, XlsxCellTypes) {
  // Dates and spans keep their raw serial number instead of becoming calendar text. The third
  // header is blank and gets the name Column3, and Row 15 has no Value entry because empty cells
  // are left out of a row.
  const std::string serial = "ExcelDateTime { value: ";
  EXPECT_EQ(convert("types.xlsx"),
            head("types", "types.xlsx") +
                section("Types", "Kind | Value | Column3",
                        "- Row 1: Kind: whole; Value: 42\n"
                        "- Row 2: Kind: negzero; Value: 0\n"
                        "- Row 3: Kind: half; Value: 2.5\n"
                        "- Row 4: Kind: tenth; Value: 0.1\n"
                        "- Row 5: Kind: big; Value: 1000000000000000\n"
                        "- Row 6: Kind: int; Value: 7\n"
                        "- Row 7: Kind: yes; Value: true\n"
                        "- Row 8: Kind: no; Value: false\n"
                        "- Row 9: Kind: text; Value: padded\n"
                        "- Row 10: Kind: div; Value: ERR:Div0\n"
                        "- Row 11: Kind: na; Value: ERR:NA\n"
                        "- Row 12: Kind: ref; Value: ERR:Ref\n"
                        "- Row 13: Kind: date; Value: " + serial + "45352.5, datetime_type: DateTime, is_1904: false }\n"
                        "- Row 14: Kind: span; Value: " + serial + "1.5, datetime_type: TimeDelta, is_1904: false }\n"
                        "- Row 15: Kind: third; Column3: c3\n"
                        "- Row 16: Kind: custom; Value: " + serial + "45000.0, datetime_type: DateTime, is_1904: false }\n"
                        "- Row 17: Kind: quoted; Value: 45000\n"));
  // The 1904 date system starts 1462 days later than the 1900 one, so 43890.5 here is the same
  // moment as 45352.5 in types.xlsx. The serial is not converted; only the is_1904 flag tells the
  // two apart.
  EXPECT_EQ(convert("date1904.xlsx"),
            head("date1904", "date1904.xlsx") +
                section("Mac", "When", "- Row 1: When: " + serial + "43890.5, datetime_type: DateTime, is_1904: true }\n"));
}

// Column names count from the start of the used range: with the range starting at C, the blank
// header in sheet column D becomes Column2, not Column4.
TEST(SpreadsheetToMarkdown, XlsxStringsAndUsedRange) {
  // Shared strings with rich runs (phonetic run skipped), an inline string, a
  // formula's string, ISO date text; the range starts at C3.
  EXPECT_EQ(convert("rich.xlsx"),
            head("rich", "rich.xlsx") + section("Rich", "Head | Column2 | Inline",
                                                "- Row 1: Head: Bold run; Column2: formula; Inline: 2024-03-01T00:00:00\n"));
}

TEST(SpreadsheetToMarkdown, OdsValuesAndRepeats) {
  // Dates and durations stay in their ISO form, and a percentage stays a fraction (0.25). Line
  // breaks inside a cell survive, so the spaced row covers several lines of Markdown. The two
  // equal rows at the end are numbered separately.
  EXPECT_EQ(convert("values.ods"), head("values", "values.ods") +
                                       section("Values", "Kind | Value",
                                               "- Row 1: Kind: date; Value: 2024-03-01\n"
                                               "- Row 2: Kind: time; Value: PT36H00M00S\n"
                                               "- Row 3: Kind: float; Value: 2.5\n"
                                               "- Row 4: Kind: percent; Value: 0.25\n"
                                               "- Row 5: Kind: money; Value: 42\n"
                                               "- Row 6: Kind: bool; Value: true\n"
                                               "- Row 7: Kind: spaced; Value: a   b\tc\nd\nsecond\n"
                                               "- Row 8: Kind: twice; Value: x\n"
                                               "- Row 9: Kind: twice; Value: x\n"));
}

TEST(SpreadsheetToMarkdown, XlsTextNumbersAndDates) {
  // Unlike the xlsx serials above, the date here comes out as calendar text. Row 2 has no When
  // entry, as its cell is empty.
  EXPECT_EQ(convert("legacy.xls"), head("legacy", "legacy.xls") +
                                       section("Legacy", "Item | Amount | When",
                                               "- Row 1: Item: Tea; Amount: 12; When: 2024-03-01\n"
                                               "- Row 2: Item: Cake; Amount: 2.75\n"));
}

TEST(SpreadsheetToMarkdown, Failures) {
  // The messages contain the full path, so the expected texts are built from the fixture folder.
  std::string f = kSheetFixtures.string();
  EXPECT_EQ(convert("not_workbook.xlsx"),
            "error: Failed to open spreadsheet " + f + "/not_workbook.xlsx: Unrecognized archive format");
  EXPECT_EQ(convert("no_sheets.xlsx"), "error: No sheets in " + f + "/no_sheets.xlsx");
  EXPECT_EQ(convert("no_tables.ods"), "error: No sheets in " + f + "/no_tables.ods");
  EXPECT_EQ(convert("blank_cells.xlsx"), "error: No readable rows in " + f + "/blank_cells.xlsx");
  EXPECT_EQ(convert("text.pdf"), "error: Failed to open spreadsheet " + f + "/text.pdf: unsupported spreadsheet format .pdf");
  testing::TempDir dir;
  testing::write_file(dir / "bad.xls", "not a compound file at all, just text");
  // Without the ADD_FAILURE, a conversion that succeeded would skip the catch block and the test
  // would pass unnoticed.
  try {
    spreadsheet_to_markdown(dir / "bad.xls");
    ADD_FAILURE() << "bad.xls converted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to open spreadsheet " + (dir / "bad.xls").string() + ": the file is truncated or not an Excel 97-2003 workbook");
  }
}

TEST(SpreadsheetReader, CellBoundFailsTheSheet) {
  // A million rows of 16384 repeated cells: the sheet fails within the
  // bound instead of materialising them, and the workbook has nothing else.
  EXPECT_EQ(convert("crafted_repeat.ods"), "error: No readable rows in " + kSheetFixtures.string() + "/crafted_repeat.ods");
  // The conversion only reports that no rows were readable, so the sheet is read directly to see
  // the actual reason. At 16384 cells a row, the bound of 4194304 is reached after 256 full rows.
  auto reader = open_spreadsheet(kSheetFixtures / "crafted_repeat.ods");
  SheetLimits limits;
  try {
    reader->read_sheet(0, limits);
    ADD_FAILURE() << "read_sheet succeeded";
  } catch (const SpreadsheetError& e) {
    EXPECT_STREQ(e.what(), "sheet exceeds 4194304 cells");
  }
  // With two rows the read needs 2 * 16384 = 32768 cells, well below the bound. It succeeds only
  // if reading stops at the row limit before the remaining rows are counted.
  limits.max_rows = 2;
  SheetRange range = reader->read_sheet(0, limits);
  EXPECT_EQ(range.rows.size(), 2u);
  EXPECT_EQ(range.width, 16384u);
}

}  // namespace
}  // namespace quenza
