/*
 * Puts one script into a directory under three program names, and reads back the `.argv`, `.cwd`
 * and `.pid` files found for a name in a record directory. The readers look once at what is on
 * disk and do not wait, so the runner must have written its files before a caller asks.
 */
#include "fakes/fake_runner.hpp"

#include <fstream>
#include <iterator>

#include "support/test_paths.hpp"

namespace quenza::testing {

void install_fake_runners(const std::filesystem::path& bin) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  fs::path script = fs::path(QUENZA_SOURCE_DIR) / "tests" / "fakes" / "fake_runner.sh";
  for (const char* name : {"claude", "gemini", "ollama"}) {
    fs::copy_file(script, bin / name, fs::copy_options::overwrite_existing);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
}

std::optional<std::vector<std::string>> recorded_argv(const std::filesystem::path& record_dir,
                                                      const std::string& name) {
  std::ifstream in(record_dir / (name + ".argv"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Takes only pieces that end in a NUL, so "a\0\0b\0" gives "a", "" and "b", and bytes after the
  // last NUL are dropped.
  for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(all.substr(start, nul - start));
  return out;
}

std::optional<std::vector<std::string>> recorded_cwd(const std::filesystem::path& record_dir,
                                                     const std::string& name) {
  std::ifstream in(record_dir / (name + ".cwd"));
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int recorded_pid(const std::filesystem::path& record_dir, const std::string& name) {
  std::ifstream in(record_dir / (name + ".pid"));
  // A missing or empty file leaves the -1 in place; text that is no number makes the extraction
  // store 0.
  int pid = -1;
  in >> pid;
  return pid;
}

}  // namespace quenza::testing
