// Earlier copies of an imported source in the memory folder: finding them,
// removing them with their rows, and free names for keeping both.
#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/internal.hpp"
#include "commands/registry.hpp"
#include "util/text.hpp"
#include "shell/app.hpp"

namespace quenza {

namespace fs = std::filesystem;
using namespace knowledge_detail;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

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
  if (iequals(stem, source_stem)) return true;
  auto hyphen = stem.rfind('-');
  return hyphen != std::string_view::npos && hyphen == source_stem.size() &&
         iequals(stem.substr(0, hyphen), source_stem) && all_digits(stem.substr(hyphen + 1));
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
  auto run = [&](std::string_view sql, const std::string& value) {
    try {
      auto st = c.prepare(sql);
      st.bind_all(project_id, value);
      st.run();
    } catch (const std::exception&) {
      // Each statement is tried on its own; the import goes on regardless.
    }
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

bool cites_source(std::string_view body, std::string_view name) {
  const std::string imported_tail = fmt::format(": `{}`", name);
  const std::string photo_head = fmt::format("> Source: photo/screenshot `{}` \xC2\xB7 ", name);
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? body.npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("> Imported from ") && line.ends_with(imported_tail)) {
      std::string_view kind = line.substr(16, line.size() - 16 - imported_tail.size());
      if (!kind.empty() && kind.find('`') == std::string_view::npos &&
          kind.find(':') == std::string_view::npos)
        return true;
    }
    if (line.starts_with(photo_head)) return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

std::vector<fs::path> find_matching_memory_files(const fs::path& memory_dir, std::string_view stem,
                                                 std::string_view source_name) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(memory_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_markdown_file(*it)) continue;
    std::string own_stem = file_stem_of(it->path()).value_or("");
    if (matches_by_name(own_stem, stem)) {
      out.push_back(it->path());
      continue;
    }
    auto body = read_whole_file(it->path());
    if (body && valid_utf8(*body) && cites_source(*body, source_name)) out.push_back(it->path());
  }
  return out;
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
  return dir / fmt::format("{}-{}.{}", stem, new_uuid(), ext);
}

Task<void> remove_memory_files(App& app, std::string project_id, std::vector<fs::path> paths) {
  std::optional<DbPool> pool;
  try {
    pool = co_await get_pool(app);
  } catch (const std::exception&) {
  }
  auto remove_all = [project_id, paths](sql::Connection* c) {
    for (const fs::path& path : paths) {
      std::string name = file_name_of(path).value_or("");
      std::error_code ec;
      fs::remove(path, ec);
      if (c) remove_rows(*c, project_id, name, lossy(path));
    }
  };
  if (!pool) {
    auto work0 = [remove_all] { remove_all(nullptr); };
    co_await run_blocking(std::move(work0));
    co_return;
  }
  bool done = false;
  try {
    auto work1 = [remove_all](sql::Connection& c) { remove_all(&c); };
    co_await pool->with(std::move(work1));
    done = true;
  } catch (const std::exception&) {
  }
  // No connection: the rows stay; the files still go.
  auto work2 = [remove_all] { remove_all(nullptr); };
  if (!done) co_await run_blocking(std::move(work2));
}

Task<bool> prepare_dest(App& app, std::string project_id, fs::path memory_dir, std::string stem,
                        std::optional<std::string> source_name, OnDuplicate policy) {
  if (policy == OnDuplicate::KeepBoth) co_return false;
  std::string name = source_name.value_or(stem);
  auto find = [memory_dir, stem, name] { return find_matching_memory_files(memory_dir, stem, name); };
  auto matches = co_await run_blocking(std::move(find));
  if (!matches.empty()) co_await remove_memory_files(app, project_id, std::move(matches));
  co_return true;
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
  auto work3 = [memory_dir, source_paths] {
    std::vector<KnowledgeDuplicate> out;
    for (const fs::path& file : collect_file_sources(source_paths)) {
      auto ext = ext_of(file);
      if (!ext || !(is_allowed_ext(*ext) || is_image_ext(*ext))) continue;
      std::string stem = file_stem_of(file).value_or("imported");
      std::string name = file_name_of(file).value_or(stem);
      auto matches = find_matching_memory_files(memory_dir, stem, name);
      if (matches.empty()) continue;
      KnowledgeDuplicate d{lossy(file), name, {}};
      for (const fs::path& m : matches)
        if (auto n = file_name_of(m)) d.existing_names.push_back(*n);
      out.push_back(std::move(d));
    }
    return out;
  };
  co_return co_await run_blocking(std::move(work3));
}

namespace {

Task<Json> check_knowledge_duplicates_cmd(App& app, const Args& args) {
  auto project_id = args.text("projectId");
  auto sources = args.text_list("sourcePaths");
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
       check_knowledge_duplicates_cmd},
  };
}

}  // namespace quenza
