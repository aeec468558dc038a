// Inputs that the fuzz targets (scripts/fuzz) once crashed on, replayed
// through the same converters: each must convert or fail with its text.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "knowledge/convert/convert.hpp"
#include "knowledge/convert/spreadsheet.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "support/test_paths.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;

TEST(FuzzFindings, ReplayWithoutCrash) {
  const fs::path root = fs::path(QUENZA_SOURCE_DIR) / "tests" / "fuzz_crashes";
  testing::TempDir dir;
  int replayed = 0;
  for (const std::string ext : {"pdf", "docx", "txt", "csv", "xlsx", "ods", "xls"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root / ext, ec), end; !ec && it != end; it.increment(ec)) {
      SCOPED_TRACE(it->path().string());
      fs::path input = dir / ("input." + ext);
      fs::copy_file(it->path(), input, fs::copy_options::overwrite_existing);
      try {
        if (ext == "pdf") pdf_to_markdown(input);
        else if (ext == "docx") docx_to_markdown(input);
        else if (ext == "txt") txt_to_markdown(input);
        else if (ext == "csv") csv_to_markdown(input);
        else spreadsheet_to_markdown(input);
      } catch (const Error&) {
        // Refused with its own text.
      }
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace quenza
