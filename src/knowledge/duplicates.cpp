// Earlier copies of an imported source in the memory folder: finding them,
// removing them with their rows, and free names for keeping both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <system_error>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "commands/registry.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "shell/app.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_markdown_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!fs::is_regular_file(entry.status(ec)) || ec) return false;
  auto ext = ext_of(entry.path());
  return ext && (*ext == "md" || *ext == "markdown");
}

bool matches_by_name(std::string_view stem, std::string_view source_stem) {
  if (text::iequals(stem, source_stem)) return true;
  auto hyphen = stem.rfind('-');
  return hyphen != std::string_view::npos && hyphen == source_stem.size() &&
         text::iequals(stem.substr(0, hyphen), source_stem) && all_digits(stem.substr(hyphen + 1));
}

// LIKE pattern for "ends with `name`", with the wildcards of the name escaped.
std::string ends_with_pattern(std::string_view name) {
  std::string out = "%";
  for (char c : name) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void remove_rows(sql::Connection& c, const std::string& project_id, const std::string& name,
                 const std::string& path_text) {
  // Each statement is tried on its own; the import goes on regardless.
  auto run = [&](std::string_view sql, const std::string& value) {
    best_effort("Removing the rows of a replaced file", [&] {
      auto st = c.prepare(sql);
      st.bind_all(project_id, value);
      st.run();
    });
  };
  if (!name.empty()) run("DELETE FROM knowledge_files WHERE project_id = ?1 AND filename = ?2", name);
  run("DELETE FROM rag_chunks WHERE project_id = ?1 AND source_path = ?2", path_text);
  // Rows of other files ending in the same name go too; the reindex after the
  // import restores them.
  if (!name.empty())
    run("DELETE FROM rag_chunks WHERE project_id = ?1 AND source_path LIKE ?2 ESCAPE '\\'",
        ends_with_pattern(name));
}

}  // namespace

namespace {

// How far into a memory file its converter's source line can stand: after
// the title line near the top ("> Imported from …"), or as the last line of
// a described photo ("> Source: photo/screenshot …"). Names are at most a few
// hundred bytes, so a few KiB at each end hold either line.
constexpr std::size_t kSourceLineWindow = 4096;

// The first and the last window of a file, each cut to whole lines; the
// whole text when it is small. Empty when it cannot be read.
std::vector<std::string> source_line_windows(const fs::path& path) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  auto read_at = [&](off_t offset, std::size_t size) {
    std::string buffer(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      ssize_t got = ::pread(fd, buffer.data() + done, size - done, offset + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    buffer.resize(done);
    return buffer;
  };
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::size_t>(st.st_size);
    if (size <= 2 * kSourceLineWindow) {
      out.push_back(read_at(0, size));
    } else {
      std::string head = read_at(0, kSourceLineWindow);
      head.resize(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1);
      std::string tail = read_at(static_cast<off_t>(size - kSourceLineWindow), kSourceLineWindow);
      tail.erase(0, tail.find('\n') == std::string::npos ? tail.size() : tail.find('\n') + 1);
      out.push_back(std::move(head));
      out.push_back(std::move(tail));
    }
  }
  ::close(fd);
  return out;
}

// The source names one line of a converter cites: none, the one of an
// import line, or every reading of a photo line (whose name may itself hold
// the separator), shortest first.
std::vector<std::string_view> cited_names_of_line(std::string_view line) {
  constexpr std::string_view kImported = "> Imported from ";
  constexpr std::string_view kPhoto = "> Source: photo/screenshot `";
  constexpr std::string_view kPhotoEnd = "` \xC2\xB7 ";
  std::vector<std::string_view> names;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with(kImported)) {
    // "<kind>: `<name>`": the kind holds no colon, so its colon is the first.
    std::size_t colon = line.find(':', kImported.size());
    if (colon == std::string_view::npos || colon == kImported.size()) return names;
    std::string_view kind = line.substr(kImported.size(), colon - kImported.size());
    std::string_view rest = line.substr(colon);
    if (kind.find('`') != std::string_view::npos || rest.size() < 4 || !rest.starts_with(": `") ||
        !rest.ends_with('`'))
      return names;
    names.push_back(rest.substr(3, rest.size() - 4));
  } else if (line.starts_with(kPhoto)) {
    for (std::size_t at = line.find(kPhotoEnd, kPhoto.size()); at != std::string_view::npos;
         at = line.find(kPhotoEnd, at + 1))
      names.push_back(line.substr(kPhoto.size(), at - kPhoto.size()));
  }
  return names;
}

template <typename OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!on_line(line)) return;
  }
}

// The source names that the converters' source lines in `text` cite.
void collect_cited_names(std::string_view text, std::set<std::string, std::less<>>& names) {
  for_each_line(text, [&](std::string_view line) {
    for (std::string_view name : cited_names_of_line(line)) names.emplace(name);
    return true;
  });
}

}  // namespace

MemoryFolderIndex::MemoryFolderIndex(const fs::path& memory_dir) {
  std::error_code ec;
  fs::directory_iterator it(memory_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_markdown_file(*it)) continue;
    m_entries.push_back(Entry{it->path(), file_stem_of(it->path()).value_or(""), std::nullopt});
  }
}

MemoryFolderIndex::~MemoryFolderIndex() = default;

std::vector<fs::path> MemoryFolderIndex::matches(std::string_view stem, std::string_view source_name) {
  std::vector<fs::path> out;
  for (Entry& entry : m_entries) {
    if (matches_by_name(entry.stem, stem)) {
      out.push_back(entry.path);
      continue;
    }
    // Read once per index, however many sources ask.
    if (!entry.cited) {
      entry.cited.emplace();
      for (const std::string& window : source_line_windows(entry.path)) collect_cited_names(window, *entry.cited);
    }
    if (entry.cited->find(source_name) != entry.cited->end()) out.push_back(entry.path);
  }
  return out;
}

bool cites_source(std::string_view text, std::string_view name) {
  std::set<std::string, std::less<>> names;
  collect_cited_names(text, names);
  return names.find(name) != names.end();
}

std::optional<std::string> imported_source_name(std::string_view text) {
  // The source line stands near the top or as the last line; the windows
  // keep a listing of a large file from reading all of its lines.
  auto whole_lines_head = [](std::string_view t) {
    if (t.size() <= kSourceLineWindow) return t;
    std::size_t cut = t.rfind('\n', kSourceLineWindow);
    return cut == std::string_view::npos ? std::string_view() : t.substr(0, cut + 1);
  };
  std::optional<std::string> found;
  auto first_cited = [&](std::string_view line) {
    std::vector<std::string_view> names = cited_names_of_line(line);
    // Of a photo line's readings the longest: the model name holds no separator.
    if (!names.empty()) found = std::string(names.back());
    return !found;
  };
  for_each_line(whole_lines_head(text), first_cited);
  if (!found && text.size() > kSourceLineWindow) {
    std::string_view tail = text.substr(text.size() - std::min(text.size(), kSourceLineWindow));
    std::size_t start = tail.find('\n');
    if (start != std::string_view::npos) for_each_line(tail.substr(start + 1), first_cited);
  }
  return found;
}

std::vector<fs::path> find_matching_memory_files(const fs::path& memory_dir, std::string_view stem,
                                                 std::string_view source_name) {
  return MemoryFolderIndex(memory_dir).matches(stem, source_name);
}

fs::path unique_dest(const fs::path& dir, std::string_view name) {
  struct stat st {};
  fs::path first = dir / std::string(name);
  if (::stat(first.c_str(), &st) != 0) return first;
  std::string stem = file_stem_of(first).value_or("doc");
  std::string ext = ext_of(first).value_or("md");
  for (int n = 2; n <= 199; ++n) {
    fs::path candidate = dir / fmt::format("{}-{}.{}", stem, n, ext);
    if (::stat(candidate.c_str(), &st) != 0) return candidate;
  }
  return dir / fmt::format("{}-{}.{}", stem, uuid_v4(), ext);
}

Task<void> remove_memory_files(App& app, std::string project_id, std::vector<fs::path> paths) {
  fs::path none;
  co_await remove_replaced_files(app, std::move(project_id), std::move(paths), std::move(none));
}

Task<void> remove_replaced_files(App& app, std::string project_id, std::vector<fs::path> paths, fs::path kept) {
  auto remove_all = [project_id, paths, kept](sql::Connection* c) {
    for (const fs::path& path : paths) {
      std::string name = file_name_of(path).value_or("");
      std::error_code ec;
      if (path != kept) fs::remove(path, ec);
      if (c) remove_rows(*c, project_id, name, path_text(path));
    }
  };
  // Without a database the rows stay; the files still go.
  auto opening = get_pool(app);
  Expected<DbPool> pool = co_await attempt(std::move(opening));
  if (pool) {
    auto remove_with_rows = [remove_all](sql::Connection& c) { remove_all(&c); };
    auto removing = pool->with(std::move(remove_with_rows));
    Expected<void> removed = co_await attempt(std::move(removing));
    if (removed) co_return;
  }
  auto remove_files_only = [remove_all] { remove_all(nullptr); };
  co_await run_blocking(std::move(remove_files_only));
}

Json to_json(const KnowledgeDuplicate& d) {
  Json j = Json::object();
  j["sourcePath"] = d.source_path;
  j["sourceName"] = d.source_name;
  j["existingNames"] = d.existing_names;
  return j;
}

Task<std::vector<KnowledgeDuplicate>> check_knowledge_duplicates(
    App& app, std::string project_id, std::vector<std::string> source_paths) {
  check_project_id(project_id);
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  auto find_duplicates = [memory_dir, source_paths] {
    std::vector<KnowledgeDuplicate> out;
    MemoryFolderIndex index(memory_dir);
    for (const fs::path& file : collect_file_sources(source_paths)) {
      auto ext = ext_of(file);
      if (!ext || !(is_allowed_ext(*ext) || is_image_ext(*ext))) continue;
      std::string stem = file_stem_of(file).value_or("imported");
      std::string name = file_name_of(file).value_or(stem);
      auto matches = index.matches(stem, name);
      if (matches.empty()) continue;
      KnowledgeDuplicate d{path_text(file), name, {}};
      for (const fs::path& m : matches)
        if (auto n = file_name_of(m)) d.existing_names.push_back(*n);
      out.push_back(std::move(d));
    }
    return out;
  };
  co_return co_await run_blocking(std::move(find_duplicates));
}

namespace {

Task<Json> check_knowledge_duplicates_command(App& app, const Args& args) {
  auto project_id = args.text("projectId");
  auto sources = args.text_list("sourcePaths");
  check_project_id(project_id);
  co_await check_project_known(app, project_id);
  auto found = co_await check_knowledge_duplicates(app, std::move(project_id), std::move(sources));
  Json out = Json::array();
  for (const auto& d : found) out.push_back(to_json(d));
  co_return out;
}

}  // namespace

CommandList knowledge_duplicate_commands() {
  return {
      {"check_knowledge_duplicates",
       {arg::text("projectId"), arg::text_list("sourcePaths")},
       check_knowledge_duplicates_command},
  };
}

}  // namespace quenza
