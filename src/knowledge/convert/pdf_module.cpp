#include "knowledge/convert/pdf_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/file.hpp"
#include "util/shared_library.hpp"

namespace quenza {

namespace {

namespace fs = std::filesystem;

// Beside the program, else beside the file that holds this code (the core
// library of a build that has one, where test programs live elsewhere).
std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(program.parent_path() / kPdfModuleFile);
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&pdf_module), &info) != 0 && info.dli_fname && *info.dli_fname) {
    fs::path holder = fs::absolute(info.dli_fname, ec);
    if (!ec && (out.empty() || holder.parent_path() / kPdfModuleFile != out.front()))
      out.push_back(holder.parent_path() / kPdfModuleFile);
  }
  return out;
}

// Kept open for the life of the process; a failure is kept too, so that
// every later PDF gets the same text without another search.
struct Opened {
  const PdfModule* module = nullptr;
  std::string failure;
};

Opened open_module() {
  Opened opened;
  for (const fs::path& file : module_candidates()) {
    if (!path_exists(file)) continue;
    SharedLibrary library(file.string(), "PDF support");
    const PdfModule* (*entry)() = nullptr;
    library.bind(entry, kPdfModuleEntry);
    opened.failure = library.failure();
    if (entry) opened.module = entry();
    return opened;
  }
  opened.failure = fmt::format("PDF support could not be loaded: no {} beside the program", kPdfModuleFile);
  return opened;
}

}  // namespace

const PdfModule& pdf_module() {
  static const Opened opened = open_module();
  if (!opened.module) throw Error(opened.failure);
  return *opened.module;
}

}  // namespace quenza
