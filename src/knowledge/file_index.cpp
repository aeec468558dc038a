// The knowledge-file rows of a memory folder: one row per Markdown file.
#include "knowledge/file_index.hpp"

#include <map>
#include <optional>
#include <system_error>

#include "db/pool.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/file.hpp"
#include "util/root_guard.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {


namespace fs = std::filesystem;

namespace {

// Only a lower-case "md" after a dot that is not the name's first character.
bool is_md_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

struct IndexRow {
  std::string filename;
  std::string filepath;
  std::int64_t words = 0;
};

std::vector<IndexRow> list_md_entries(const fs::path& memory_dir) {
  std::vector<IndexRow> rows;
  const fs::path real_root = real_root_of(memory_dir);
  std::error_code ec;
  fs::directory_iterator it(memory_dir, ec), end;
  if (ec) return rows;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (!is_md_name(name)) continue;
    // A link out of the folder is no knowledge file of the project.
    std::error_code link_ec;
    if (fs::is_symlink(path, link_ec) && !is_readable_file_in(path, real_root)) continue;
    IndexRow row;
    row.filename = text::to_valid_utf8(name);
    row.filepath = text::to_valid_utf8(path.string());
    // A folder named x.md, or a file that is not UTF-8, counts 0.
    if (auto text = read_utf8_prefix_in(path, real_root)) row.words = count_words(text->text);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Task<void> index_knowledge_files(App& app, std::string project_id, fs::path memory_dir) {
  DbPool pool = co_await get_pool(app);
  // A member sees the records they added: the files of this run are the
  // member's who ran it, and a file already listed keeps its owner.
  std::optional<std::string> runner;
  if (auto org = active_org(app)) {
    std::string user(text::trim(org->user_id));
    if (!user.empty()) runner = std::move(user);
  }
  auto job = [project_id = std::move(project_id), memory_dir = std::move(memory_dir),
              runner = std::move(runner)](sql::Connection& db) {
    // Listed before the transaction: the rows are then written in one go, and
    // a failing insert rolls the delete back with it.
    std::vector<IndexRow> rows = list_md_entries(memory_dir);
    db.transaction([&] {
      std::map<std::string, std::string> owners;
      auto owned = db.prepare(
          "SELECT filename, added_by_user_id FROM knowledge_files "
          "WHERE project_id = ?1 AND added_by_user_id IS NOT NULL");
      owned.bind_all(project_id);
      while (owned.step()) owners.emplace(owned.text_or(0), owned.text_or(1));
      db.prepare("DELETE FROM knowledge_files WHERE project_id = ?1").bind_all(project_id).run();
      auto insert = db.prepare(
          "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, updated_at, "
          "added_by_user_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      for (const IndexRow& row : rows) {
        auto kept = owners.find(row.filename);
        std::optional<std::string> owner = kept != owners.end() ? std::optional(kept->second) : runner;
        insert.reset();
        insert.bind_all(uuid_v4(), project_id, row.filename, row.filepath, row.words, rfc3339_now(), owner);
        insert.run();
      }
    });
  };
  co_await pool.with(std::move(job));
}

}  // namespace quenza
