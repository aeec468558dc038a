// One libFuzzer target per document reader: the input is written to a file
// with the reader's extension and converted. A converter may refuse the
// file with its own error text; anything else (a crash, a sanitizer report,
// another exception) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "knowledge/convert/convert.hpp"
#include "knowledge/convert/spreadsheet.hpp"
#include "util/child_call.hpp"
#include "util/error.hpp"

namespace {

const std::filesystem::path& input_path() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                ("quenza-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / ("input." QUENZA_FUZZ_EXT);
  }();
  return path;
}

std::string convert(const std::filesystem::path& path) {
  const std::string ext = QUENZA_FUZZ_EXT;
  if (ext == "pdf") return quenza::pdf_to_markdown(path);
  if (ext == "docx") return quenza::docx_to_markdown(path);
  if (ext == "txt") return quenza::txt_to_markdown(path);
  if (ext == "csv") return quenza::csv_to_markdown(path);
  return quenza::spreadsheet_to_markdown(path);
}

}  // namespace

// The xls reader runs in a fresh copy of this program.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quenza::serve_child_task_if_asked(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    convert(input_path());
  } catch (const quenza::Error&) {
    // A refusal with its text: the expected outcome for most inputs.
  }
  return 0;
}
