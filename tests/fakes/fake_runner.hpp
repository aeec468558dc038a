#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenza::testing {

// The fake model runner (tests/fakes/fake_runner.sh) installed as claude,
// gemini and ollama in `bin`, recording into `record_dir` (FAKE_RUNNER_DIR
// must point there, see fake_runner_env).
void install_fake_runners(const std::filesystem::path& bin);

// The argv (after the program name) that the runner `name` last recorded in
// `record_dir`, or nothing when it has not run.
std::optional<std::vector<std::string>> recorded_argv(const std::filesystem::path& record_dir,
                                                      const std::string& name);

// The working directory the runner `name` last ran in, then the names in it
// at its start, or nothing when it has not run.
std::optional<std::vector<std::string>> recorded_cwd(const std::filesystem::path& record_dir,
                                                     const std::string& name);

// The pid the runner `name` last recorded, or -1.
int recorded_pid(const std::filesystem::path& record_dir, const std::string& name);

}  // namespace quenza::testing
