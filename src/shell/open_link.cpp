#include "shell/open_link.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/path_env.hpp"
#include "shell/process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::size_t kMaxLinkLength = 8192;

}  // namespace

std::optional<std::string> check_link(std::string_view url) {
  const std::string refused = "Only http, https and mailto addresses can be opened";
  if (url.empty() || url.size() > kMaxLinkLength) return refused;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refused;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return refused;
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return rest.empty() ? std::optional(refused) : std::nullopt;
  if (scheme != "http" && scheme != "https") return refused;
  if (!rest.starts_with("//")) return refused;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return refused;
  return std::nullopt;
}

void launch_with_xdg_open(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of ours (sockets, database files) reaches the launched program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Not guarded like the other children: the browser it hands the address
  // to is the user's and outlives this program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // Found on the repaired search path, which it also gets for the browser
  // it starts: the process environment keeps the path it was started with.
  const std::string search_path = current_search_path();
  std::optional<std::filesystem::path> found = resolve_program(program, search_path);
  std::vector<std::string> env_text = child_environment(search_path);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = found ? posix_spawn(&pid, found->c_str(), &actions, &attr, argv, envp.data()) : ENOENT;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error(fmt::format("Could not open the address: {}", std::strerror(rc)));
  // xdg-open may stay until the browser hands over; reap it off any worker.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quenza
