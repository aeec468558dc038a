#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quenza::testing {

// Writes a ZIP archive (deflated members) of these names and contents, for
// office documents generated inside a test.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& members);

// A minimal xlsx: one sheet "S" with the given sheet XML rows, the shared
// strings and the workbook parts replaceable by the caller.
struct XlsxParts {
  std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)";
  std::string styles;
  std::string shared_strings;
  std::string sheet_data;  // the <row> elements
};
void write_xlsx(const std::filesystem::path& path, const XlsxParts& parts);

// A minimal ods whose first table holds the given <table:table-row> elements.
void write_ods(const std::filesystem::path& path, const std::string& rows);

}  // namespace quenza::testing
