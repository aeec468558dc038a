// Knowledge-file records: registration of top-level Markdown files while
// listing, the overview repair, the view rule and guarded reading.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "knowledge/knowledge.hpp"
#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/path.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/root_guard.hpp"
#include "shell/app.hpp"

namespace quenza {

namespace fs = std::filesystem;

std::int64_t count_words(std::string_view body) {
  if (!text::is_valid_utf8(body)) return 0;
  return static_cast<std::int64_t>(text::split_whitespace(body).size());
}

namespace {

constexpr const char* kOverviewName = "project-overview.md";


// Splits a project-overview.md that holds the analysis documents as one JSON
// object keyed by file name into those files. Every failure ends it quietly.
void repair_overview(const fs::path& memory_dir) {
  auto text = read_file(memory_dir / kOverviewName);
  if (!text || !text::is_valid_utf8(*text)) return;
  if (text->find("\"architecture.md\"") == std::string::npos ||
      text->find("\"api-summary.md\"") == std::string::npos)
    return;
  auto open = text->find('{');
  auto close = text->rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return;
  // Sorted keys: the members are written in ascending byte order.
  SortedJson doc = SortedJson::parse(text->substr(open, close - open + 1), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string() || !is_plain_path_name(key)) continue;
    // Through a temporary file: a reader never sees half a document, and a
    // symbolic link in the folder is replaced, not followed.
    // A document that cannot be written stays inside the overview, where the
    // next listing tries again.
    (void)write_file_atomic(memory_dir / key, value.get_ref<const std::string&>());
  }
}

std::optional<std::int64_t> read_word_count(const sql::Statement& st, int col) {
  if (auto n = st.get_int(col)) return n;
  if (st.type(col) != 3 /* SQLITE_TEXT */) return std::nullopt;
  auto text = st.get_text(col);
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  if (value > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// What a file looked like when its words were last counted, so a listing of
// an unchanged folder reads no file again. Kept for the process, by path.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

struct CountedFile {
  FileStamp stamp;
  std::int64_t words = 0;
  // The file it was converted from, read in the same pass as the words.
  std::optional<std::string> source_name;
};

class WordCountCache {
 public:
  std::optional<CountedFile> find(const std::string& path) {
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& path, const CountedFile& counted) {
    std::lock_guard lock(m_mutex);
    m_files[path] = counted;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, CountedFile> m_files;
};

WordCountCache& word_counts() {
  // Never destroyed: a listing may still run while the process exits.
  static auto* cache = new WordCountCache();
  return *cache;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

struct Registrar {
  sql::Connection& c;
  const std::string& project_id;
  const std::optional<std::string>& viewer;
  // The stored word count of each record of the project, as written so far.
  std::map<std::string, std::optional<std::int64_t>> stored;
  bool began = false;

  void load_records() {
    auto st = c.prepare("SELECT filename, word_count FROM knowledge_files WHERE project_id = ?1");
    st.bind(1, project_id);
    while (st.step()) stored[st.text_or(0)] = read_word_count(st, 1);
  }

  // Every write of one listing is one transaction, opened at its first write.
  void begin() {
    if (began) return;
    c.exec("BEGIN IMMEDIATE");
    began = true;
  }
  void commit() {
    if (began) c.exec("COMMIT");
    began = false;
  }
  void rollback() noexcept {
    if (!began) return;
    began = false;
    // Nothing was committed; the failure that led here is the one that counts.
    best_effort(log::get("quenza_lib"), "Rolling back the registration of the project's files",
                [&] { c.exec("ROLLBACK"); });
  }

  // One file of the listing: the first path of its name, the word count of
  // the last file of that name scanned (a name in two scanned folders has
  // one record), and whether any of them was rewritten since it was last
  // counted.
  struct Seen {
    std::string name;
    std::string path;
    std::int64_t words = 0;
    bool rewritten = false;
  };
  std::vector<Seen> seen;
  std::map<std::string, std::size_t> seen_at;

  void register_file(const std::string& name, const fs::path& path, const fs::path& real_root) {
    const std::string key = path_text(path);
    std::optional<FileStamp> stamp = stamp_of(path);
    std::optional<CountedFile> counted = word_counts().find(key);
    std::int64_t words = 0;
    // A file seen before with another stamp was rewritten: its record's time
    // moves even when its word count stays.
    bool rewritten = false;
    if (stamp && counted && counted->stamp == *stamp) {
      words = counted->words;
    } else {
      rewritten = counted.has_value();
      auto text = read_file_in(path, real_root);
      words = text ? count_words(*text) : 0;
      std::optional<std::string> source = text ? imported_source_name(*text) : std::nullopt;
      if (stamp) word_counts().keep(key, CountedFile{*stamp, words, std::move(source)});
    }
    auto [it, fresh] = seen_at.try_emplace(name, seen.size());
    if (fresh) {
      seen.push_back(Seen{name, key, words, rewritten});
      return;
    }
    seen[it->second].words = words;
    seen[it->second].rewritten = seen[it->second].rewritten || rewritten;
  }

  // Only what changed is written: a new file gets its record, a file whose
  // word count differs or that was rewritten gets its count and time; an
  // unchanged folder writes nothing. One statement decides between insert
  // and update, so concurrent listings of one project never create two
  // records for one file.
  void write_changes() {
    for (const Seen& file : seen) {
      auto known = stored.find(file.name);
      if (known != stored.end() && known->second == file.words && !file.rewritten) continue;
      std::string now = rfc3339_now();
      // Registration is upkeep; the listing goes on.
      best_effort("Recording a knowledge file", [&] {
        begin();
        auto insert = c.prepare(
            "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, "
            "updated_at, added_by_user_id) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS "
            "(SELECT 1 FROM knowledge_files WHERE project_id = ?2 AND filename = ?3)");
        insert.bind_all(uuid_v4(), project_id, file.name, file.path, file.words, now, viewer);
        if (insert.run() > 0) return;
        auto update = c.prepare(
            "UPDATE knowledge_files SET word_count = ?1, updated_at = ?2 "
            "WHERE project_id = ?3 AND filename = ?4");
        update.bind_all(file.words, now, project_id, file.name);
        update.run();
      });
    }
    commit();
  }

  // Top-level regular files whose extension is exactly "md"; a link counts
  // only when it stays inside the folder.
  void scan(const fs::path& folder) {
    // The folder is resolved once: a file it lists lies inside it, and only
    // a link among its entries has its own target resolved.
    const fs::path real_root = real_root_of(folder);
    if (real_root.empty()) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      std::string name = path_text(entry.filename());
      auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".md") != 0)
        continue;
      std::error_code type_ec;
      fs::file_type type = it->symlink_status(type_ec).type();
      if (type_ec) continue;
      if (type == fs::file_type::symlink ? !is_readable_file_in(entry, real_root) : type != fs::file_type::regular)
        continue;
      register_file(name, entry, real_root);
    }
  }
};

std::optional<fs::path> local_folder(sql::Connection& c, const std::string& project_id) {
  auto read = [&]() -> std::optional<fs::path> {
    auto st = c.prepare("SELECT local_path FROM projects WHERE id = ?1");
    st.bind(1, project_id);
    if (!st.step()) return std::nullopt;
    auto value = st.get_text(0);
    if (!value) return std::nullopt;
    std::string trimmed(text::trim(*value));
    if (trimmed.empty()) return std::nullopt;
    return fs::path(trimmed);
  };
  return best_effort("Reading the project's local folder", read).value_or(std::nullopt);
}

void register_project_files(sql::Connection& c, const std::string& project_id,
                            const fs::path& memory_dir, const std::optional<std::string>& viewer) {
  Registrar reg{c, project_id, viewer};
  auto registration = [&] {
    reg.load_records();
    std::error_code ec;
    if (fs::exists(memory_dir, ec)) {
      repair_overview(memory_dir);
      reg.scan(memory_dir);
    }
    auto local = local_folder(c, project_id);
    if (local && fs::exists(*local, ec)) {
      reg.scan(*local);
      for (const char* sub : {"docs", ".memory"})
        if (fs::exists(*local / sub, ec)) reg.scan(*local / sub);
    }
    reg.write_changes();
  };
  // Registration is upkeep: the listing shows what is stored.
  if (!best_effort("Registering the project's files", registration)) reg.rollback();
}

KnowledgeFile read_row(const sql::Statement& st) {
  KnowledgeFile f;
  f.id = st.get_text(0).value_or("");
  f.project_id = st.get_text(1).value_or("");
  f.filename = st.get_text(2).value_or("");
  f.filepath = st.get_text(3).value_or("");
  f.category = st.get_text(4);
  f.word_count = read_word_count(st, 5);
  f.updated_at = st.get_text(6).value_or("");
  f.added_by_user_id = st.get_text(7);
  return f;
}

struct View {
  bool full = true;
  std::optional<std::string> viewer;
};

View decide_view(const std::optional<ActiveOrg>& org) {
  View view;
  if (!org) return view;
  std::string user(text::trim(org->user_id));
  if (!user.empty()) view.viewer = user;
  std::string segment = text::ascii_lower(org->segment);
  std::string role = text::ascii_lower(org->role);
  bool scoped_segment = segment == "smb" || segment == "school" || segment == "it";
  view.full = !scoped_segment || role == "teacher" || role == "admin";
  return view;
}

}  // namespace

Json to_json(const KnowledgeFile& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["projectId"] = f.project_id;
  j["filename"] = f.filename;
  j["filepath"] = f.filepath;
  j["category"] = json_or_null(f.category);
  j["wordCount"] = json_or_null(f.word_count);
  j["updatedAt"] = f.updated_at;
  j["addedByUserId"] = json_or_null(f.added_by_user_id);
  j["sourceName"] = json_or_null(f.source_name);
  return j;
}

Json to_json(const std::vector<KnowledgeFile>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back(to_json(f));
  return out;
}

Task<std::vector<KnowledgeFile>> list_knowledge_files(App& app, std::string project_id) {
  check_project_id(project_id);
  DbPool pool = co_await get_pool(app);
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  View view = decide_view(active_org(app));
  auto register_and_list = [project_id, memory_dir, view](sql::Connection& c) {
    register_project_files(c, project_id, memory_dir, view.viewer);
    auto st = c.prepare(
        "SELECT id, project_id, filename, filepath, category, word_count, updated_at, "
        "added_by_user_id FROM knowledge_files WHERE project_id = ?1 ORDER BY filename ASC");
    st.bind(1, project_id);
    std::vector<KnowledgeFile> files;
    while (st.step()) {
      KnowledgeFile f = read_row(st);
      if (!view.full && !(view.viewer && f.added_by_user_id == view.viewer)) continue;
      // Counted by this listing's registration, or by an earlier one.
      if (std::optional<CountedFile> counted = word_counts().find(f.filepath))
        f.source_name = std::move(counted->source_name);
      files.push_back(std::move(f));
    }
    return files;
  };
  co_return co_await pool.with(std::move(register_and_list));
}

Task<std::string> read_knowledge_file(App& app, std::string filepath) {
  auto failed = [&](std::string_view why) {
    return Error(fmt::format("Failed to read {}: {}", filepath, why));
  };
  auto opening = get_pool(app);
  auto pool = co_await attempt(std::move(opening));
  if (!pool) throw failed(pool.error().what());
  // Only a record's own file may be read: the page passes a record's path.
  auto is_registered = [filepath](sql::Connection& c) {
    auto st = c.prepare("SELECT 1 FROM knowledge_files WHERE filepath = ?1 LIMIT 1");
    st.bind(1, filepath);
    return st.step();
  };
  bool registered = co_await pool->with(std::move(is_registered));
  if (!registered) throw failed("not a knowledge file");
  auto read_text = [filepath]() -> Expected<std::string> {
    struct stat st {};
    if (::stat(filepath.c_str(), &st) != 0) return Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a knowledge file");
    // A record's file lies directly in its folder; a link swapped in since
    // it was listed may not lead out of it.
    auto text = read_file_in(filepath, real_root_of(fs::path(filepath).parent_path()));
    if (text && !text::is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
    return text;
  };
  auto text = co_await run_blocking(std::move(read_text));
  if (!text) throw failed(text.error().what());
  co_return std::move(*text);
}

namespace {

Task<Json> list_knowledge_files_command(App& app, const Args& args) {
  auto project_id = args.text("projectId");
  check_project_id(project_id);
  co_await check_project_known(app, project_id);
  auto files = co_await list_knowledge_files(app, std::move(project_id));
  co_return to_json(files);
}

Task<Json> read_knowledge_file_command(App& app, const Args& args) {
  auto filepath = args.text("filepath");
  co_return Json(co_await read_knowledge_file(app, std::move(filepath)));
}

}  // namespace

CommandList knowledge_record_commands() {
  return {
      {"list_knowledge_files", {arg::text("projectId")}, list_knowledge_files_command},
      {"read_knowledge_file", {arg::text("filepath")}, read_knowledge_file_command},
  };
}

}  // namespace quenza
