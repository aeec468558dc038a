/*
 * Walks a folder tree and hands each entry or read failure to a visitor. walk_tree checks and
 * visits the root, then a Walker recurses through the folders below it. A false from the visitor
 * travels back up through the recursion and ends the walk, while a failure is reported as an entry
 * and the walk goes on. The vector overload collects the entries with a visitor that never stops.
 */
#include "util/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/file.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

WalkEntry::Type type_of(mode_t mode) {
  if (S_ISDIR(mode)) return WalkEntry::Type::Directory;
  if (S_ISREG(mode)) return WalkEntry::Type::File;
  if (S_ISLNK(mode)) return WalkEntry::Type::Symlink;
  return WalkEntry::Type::Other;
}

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

bool is_skipped(const WalkOptions& options, std::string_view name) {
  return std::find(options.skipped_names.begin(), options.skipped_names.end(), name) !=
         options.skipped_names.end();
}

// Holds references to the options and the visitor, so both must outlive it; walk_tree uses it as a
// temporary within one call.
class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit)
      : m_options(options), m_visit(visit) {}

  // False once the visitor asked to stop.
  bool folder(const fs::path& dir, std::size_t depth) {
    // Entries here would have depth + 1, so a limit of 0 leaves only the root. Returning true lets
    // siblings continue.
    if (m_options.max_depth && depth + 1 > *m_options.max_depth) return true;
    // The whole listing is read first so that no folder stays open while
    // its subfolders are walked.
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) {
      WalkEntry failed{dir, depth, WalkEntry::Type::Directory, errno_text(errno)};
      return m_visit(failed);
    }
    int read_error = 0;
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so only a cleared errno tells them apart.
      errno = 0;
      dirent* d = ::readdir(handle);
      if (!d) {
        read_error = errno;
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the dirent's storage does not outlast the handle.
      names.emplace_back(name);
    }
    ::closedir(handle);
    for (const std::string& name : names) {
      // Tested before lstat, so a skipped name yields neither an entry nor an error.
      if (is_skipped(m_options, name)) continue;
      fs::path path = dir / name;
      struct stat st {};
      // lstat reports a link as a link, even one to a folder, so the recursion below cannot follow
      // it into a cycle.
      if (::lstat(path.c_str(), &st) != 0) {
        WalkEntry failed{path, depth + 1, WalkEntry::Type::Other, errno_text(errno)};
        if (!m_visit(failed)) return false;
        continue;
      }
      WalkEntry entry{path, depth + 1, type_of(st.st_mode), std::nullopt};
      if (!m_visit(entry)) return false;
      if (entry.type == WalkEntry::Type::Directory && !folder(path, depth + 1)) return false;
    }
    // Names read before the error have been visited by now. The folder then appears a second time,
    // with `error` set.
    if (read_error != 0) {
      WalkEntry failed{dir, depth, WalkEntry::Type::Directory, errno_text(read_error)};
      return m_visit(failed);
    }
    return true;
  }

 private:
  const WalkOptions& m_options;
  const std::function<bool(const WalkEntry&)>& m_visit;
};

}  // namespace

std::string_view last_path_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    // Stripping "/." may expose another slash, hence the loop: "a/b/./" shrinks to "a/b/.", then
    // "a/b", and gives "b".
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path == "..") return {};
  return path;
}

void walk_tree(const fs::path& root, const WalkOptions& options,
               const std::function<bool(const WalkEntry&)>& visit) {
  // A skipped root ends the walk without calling the visitor, even if the path does not exist.
  if (options.test_root_name && is_skipped(options, last_path_component(root.native()))) return;
  // The root itself is followed when it is a link, as a caller naming a
  // folder expects.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    WalkEntry failed{root, 0, WalkEntry::Type::Other, errno_text(errno)};
    visit(failed);
    return;
  }
  WalkEntry entry{root, 0, type_of(st.st_mode), std::nullopt};
  if (!visit(entry)) return;
  if (entry.type == WalkEntry::Type::Directory) Walker(options, visit).folder(root, 0);
}

std::vector<WalkEntry> walk_tree(const fs::path& root, const WalkOptions& options) {
  std::vector<WalkEntry> out;
  walk_tree(root, options, [&](const WalkEntry& e) {
    out.push_back(e);
    return true;
  });
  return out;
}

}  // namespace quenza
