// The knowledge import: every importable file among the chosen paths becomes
// one Markdown file in the project's memory folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/image_ingest.hpp"
#include "knowledge/hooks.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/convert/convert.hpp"
#include "knowledge/internal.hpp"
#include "commands/registry.hpp"
#include "knowledge/convert/spreadsheet.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quenza {

namespace fs = std::filesystem;
using namespace knowledge_detail;

namespace {

auto logger() { return log::get("quenza_lib::commands"); }

// The new content of a memory file: converted text, or a source to copy.
using Content = std::variant<std::string, fs::path>;

struct Staged {
  fs::path path;
  int error = 0;
};

int copy_into(int out, const fs::path& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  std::array<char, 65536> buffer;
  int err = 0;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) err = errno;
    if (got <= 0) break;
    if ((err = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))))
      break;
  }
  ::close(in);
  return err;
}

// Writes the content to a hidden temporary file in the memory folder. Its
// extension is not a Markdown one, so no listing or duplicate check sees it.
Staged stage(const fs::path& dir, const Content& content) {
  Staged s{dir / fmt::format(".import-{}.part", new_uuid()), 0};
  int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    s.error = errno;
    return s;
  }
  if (const auto* text = std::get_if<std::string>(&content))
    s.error = write_all(fd, *text);
  else
    s.error = copy_into(fd, std::get<fs::path>(content));
  if (s.error == 0 && ::fsync(fd) != 0) s.error = errno;
  if (::close(fd) != 0 && s.error == 0) s.error = errno;
  if (s.error != 0) ::unlink(s.path.c_str());
  return s;
}

// Claims the first free name exclusively (O_EXCL), so two writers never get
// the same file; then the staged file replaces the empty claim.
std::optional<fs::path> claim_and_publish(const fs::path& staged, const fs::path& dir,
                                          const std::string& name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path candidate = unique_dest(dir, name);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;  // taken meanwhile (or a dangling link)
    if (fd < 0) break;
    ::close(fd);
    if (::rename(staged.c_str(), candidate.c_str()) == 0) return candidate;
    ::unlink(candidate.c_str());
    break;
  }
  ::unlink(staged.c_str());
  return std::nullopt;
}

// Stores one memory file under `name`. The new content is written before any
// earlier copy is removed, so a failure never loses the earlier copy, and a
// Markdown source inside the memory folder is copied before it can go.
Task<std::optional<fs::path>> store_memory_file(App& app, const std::string& project_id,
                                                const fs::path& memory_dir, std::string name,
                                                std::string stem,
                                                std::optional<std::string> source_name,
                                                Content content, OnDuplicate policy) {
  // Lambdas are named before co_await: g++ 12 mishandles capturing temporaries there.
  auto write = [memory_dir, content = std::move(content)] { return stage(memory_dir, content); };
  Staged staged = co_await run_blocking(std::move(write));
  if (staged.error != 0) co_return std::nullopt;
  bool replaced = co_await prepare_dest(app, project_id, memory_dir, stem, source_name, policy);
  auto work0 = [staged, memory_dir, name, replaced]() -> std::optional<fs::path> {
    if (!replaced) return claim_and_publish(staged.path, memory_dir, name);
    fs::path dest = memory_dir / name;
    if (::rename(staged.path.c_str(), dest.c_str()) == 0) return dest;
    ::unlink(staged.path.c_str());
    return std::nullopt;
  };
  co_return co_await run_blocking(std::move(work0));
}

std::uint32_t* counter_for(ImportStats& stats, std::string_view kind) {
  if (kind == "pdf") return &stats.pdf;
  if (kind == "sheet") return &stats.sheets;
  if (kind == "doc") return &stats.docs;
  if (kind == "image") return &stats.images;
  return &stats.md;
}

using Converter = std::string (*)(const fs::path&);

struct ConvertedKind {
  Converter convert;
  const char* kind;
};

std::optional<ConvertedKind> converter_for(std::string_view ext) {
  if (ext == "pdf") return ConvertedKind{pdf_to_markdown, "pdf"};
  if (ext == "csv") return ConvertedKind{csv_to_markdown, "sheet"};
  if (ext == "xls" || ext == "xlsx" || ext == "ods") return ConvertedKind{spreadsheet_to_markdown, "sheet"};
  if (ext == "txt") return ConvertedKind{txt_to_markdown, "doc"};
  if (ext == "docx") return ConvertedKind{docx_to_markdown, "doc"};
  return std::nullopt;
}

enum class PathKind { Unreadable, File, Dir, Other };

PathKind classify(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return PathKind::Unreadable;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Dir;
  return PathKind::Other;
}

}  // namespace

void push_ingest_error(ImportStats& stats, std::string text) {
  logger()->warn("{}", text);
  if (stats.errors.size() < 5) stats.errors.push_back(std::move(text));
  ++stats.skipped;
}

Task<void> write_converted_md(App& app, std::string project_id, fs::path memory_dir,
                              std::string stem, std::string markdown, ImportStats& stats,
                              std::string kind, std::optional<std::string> source_name,
                              OnDuplicate policy) {
  std::string name = stem + ".md";
  Content content = std::move(markdown);
  auto dest = co_await store_memory_file(app, project_id, memory_dir, name, stem, source_name,
                                         std::move(content), policy);
  if (!dest) {
    ++stats.skipped;
    co_return;
  }
  ++*counter_for(stats, kind);
  auto written = file_name_of(*dest);
  std::string trimmed = source_name ? std::string(text::trim(*source_name)) : std::string();
  if (!trimmed.empty())
    stats.imported.push_back(trimmed);
  else if (written)
    stats.imported.push_back(*written);
  if (written) stats.written.push_back(*written);
}

Task<void> ingest_one_file_trusted(App& app, std::string project_id, fs::path source,
                                   fs::path memory_dir, ImportStats& stats, OnDuplicate policy) {
  auto ext = ext_of(source);
  if (!ext || !is_allowed_ext(*ext) || is_image_ext(*ext)) {
    ++stats.skipped;
    co_return;
  }
  std::string stem = file_stem_of(source).value_or("imported");
  std::optional<std::string> source_name = file_name_of(source);
  if (auto conv = converter_for(*ext)) {
    std::optional<std::string> markdown;
    std::string failure;
    try {
      Converter convert = conv->convert;
      auto work1 = [convert, source] { return convert(source); };
      markdown = co_await run_blocking(std::move(work1));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!markdown) {
      push_ingest_error(stats, failure);
      co_return;
    }
    co_await write_converted_md(app, project_id, memory_dir, stem, std::move(*markdown), stats,
                                conv->kind, source_name, policy);
    co_return;
  }
  // md and markdown: copied byte for byte under the source's own name.
  std::string name = source_name.value_or("imported.md");
  Content content = source;
  auto dest = co_await store_memory_file(app, project_id, memory_dir, name, stem, source_name,
                                         std::move(content), policy);
  if (!dest) {
    ++stats.skipped;
    co_return;
  }
  ++stats.md;
  if (auto written = file_name_of(*dest)) {
    stats.imported.push_back(*written);
    stats.written.push_back(*written);
  }
}

Task<void> ingest_one_file_async(App& app, std::string project_id, fs::path source,
                                 fs::path memory_dir, ImportStats& stats, OnDuplicate policy) {
  std::string refusal;
  try {
    auto work2 = [source] { return validate_knowledge_file(source); };
    co_await run_blocking(std::move(work2));
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (!refusal.empty()) {
    push_ingest_error(stats, fmt::format("{}: {}", lossy(source), refusal));
    co_return;
  }
  auto ext = ext_of(source);
  if (!ext) {
    ++stats.skipped;
    co_return;
  }
  if (!is_image_ext(*ext)) {
    co_await ingest_one_file_trusted(app, std::move(project_id), std::move(source),
                                     std::move(memory_dir), stats, policy);
    co_return;
  }
  std::string stem = file_stem_of(source).value_or("photo");
  std::optional<std::string> source_name = file_name_of(source);
  std::optional<std::string> markdown;
  std::string failure;
  try {
    markdown = co_await image_to_markdown(app, source);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!markdown) {
    push_ingest_error(stats, fmt::format("{}: {}", lossy(source), failure));
    co_return;
  }
  co_await write_converted_md(app, project_id, memory_dir, stem, std::move(*markdown), stats,
                              "image", source_name, policy);
}

Task<ImportStats> ingest_local_paths(App& app, std::string project_id,
                                     std::vector<std::string> paths, OnDuplicate policy) {
  check_project_id(project_id);
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  auto work3 = [memory_dir] {
    std::error_code ec;
    fs::create_directories(memory_dir, ec);
    return ec.value();
  };
  int create_error = co_await run_blocking(std::move(work3));
  if (create_error != 0) throw Error(os_text(create_error));
  // One import per project at a time: free names and replacements of one run
  // are never raced by another.
  auto guard = co_await lock_project_imports(project_id);
  ImportStats stats;
  for (const std::string& path : paths) {
    auto work4 = [path] {
      PathKind k = classify(path);
      std::vector<fs::path> found;
      if (k == PathKind::Dir) found = walk_import_sources(path);
      return std::pair{k, std::move(found)};
    };
    auto [kind, files] = co_await run_blocking(std::move(work4));
    if (kind == PathKind::Unreadable) {
      ++stats.skipped;
    } else if (kind == PathKind::File) {
      co_await ingest_one_file_async(app, project_id, fs::path(path), memory_dir, stats, policy);
    } else if (kind == PathKind::Dir) {
      for (const fs::path& file : files)
        co_await ingest_one_file_async(app, project_id, file, memory_dir, stats, policy);
    }
  }
  co_return stats;
}

Task<std::uint64_t> ensure_memory_ready_to_publish(App& app, std::string project_id) {
  check_project_id(project_id);
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  auto work5 = [memory_dir] {
    std::error_code ec;
    fs::create_directories(memory_dir, ec);
    return std::pair{ec.value(), ec ? 0 : count_md_in_dir(memory_dir)};
  };
  auto [error, count] = co_await run_blocking(std::move(work5));
  if (error != 0) throw Error(os_text(error));
  if (count > 0) co_return count;
  DbPool pool = co_await get_pool(app);
  auto work6 = [project_id](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT local_path FROM projects WHERE id = ?1");
    st.bind(1, project_id);
    if (!st.step()) return std::nullopt;
    auto value = st.get_text(0);
    if (!value || text::is_blank(*value)) return std::nullopt;
    return std::string(text::trim(*value));
  };
  auto local = co_await pool.with(std::move(work6));
  if (!local) co_return 0;
  std::vector<std::string> paths{*local};
  ImportStats stats = co_await ingest_local_paths(app, project_id, std::move(paths), OnDuplicate::KeepBoth);
  std::uint64_t imported = std::uint64_t{stats.md} + stats.pdf + stats.sheets + stats.docs + stats.images;
  if (imported > 0) co_return imported;
  auto work7 = [memory_dir] { return count_md_in_dir(memory_dir); };
  co_return co_await run_blocking(std::move(work7));
}

namespace {

Json outcome_json(const IngestOutcome& o) {
  Json j = Json::object();
  j["contextName"] = o.context_name ? Json(*o.context_name) : Json(nullptr);
  j["decision"] = o.decision;
  j["message"] = o.message;
  j["score"] = o.score;
  j["title"] = o.title;
  return j;
}

Task<Json> import_knowledge_files_cmd(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  OnDuplicate policy = parse_on_duplicate(args.opt_text("onDuplicate"));
  auto sources = args.text_list("sourcePaths");
  ImportStats stats = co_await ingest_local_paths(app, project_id, std::move(sources), policy);
  logger()->info("Imported knowledge for {}: {} md, {} pdf, {} sheets, {} docs, {} images, {} skipped",
                 project_id, stats.md, stats.pdf, stats.sheets, stats.docs, stats.images,
                 stats.skipped);
  auto& hooks = app.hooks<KnowledgeHooks>();
  if (auto record = hooks.record_recent_imports.get()) record(app, project_id, stats.imported);
  if (auto reindex = hooks.reindex_project.get()) {
    try {
      co_await reindex(app, project_id);
    } catch (const std::exception&) {
      // The rebuild's outcome is not the import's.
    }
  }
  auto ingest = hooks.ingest_memory_file.get();
  // Context intelligence looks each file up in the memory folder, so it gets
  // the written names (report.md), not the source names (report.pdf).
  Json payload = Json::array();
  for (const std::string& name : stats.written) {
    if (!ingest) break;
    std::optional<IngestOutcome> outcome;
    std::string failure;
    try {
      outcome = co_await ingest(app, project_id, name);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!outcome) {
      logger()->warn("CIE ingest failed for {}: {}", name, failure);
      continue;
    }
    logger()->info("CIE {}: {} \u2192 {}", name, outcome->decision, outcome->message);
    payload.push_back(outcome_json(*outcome));
  }
  if (!payload.empty()) {
    try {
      app.emit("context-intel-ingest", payload);
    } catch (const std::exception&) {
    }
  }
  co_return to_json(co_await list_knowledge_files(app, project_id));
}

}  // namespace

CommandList knowledge_import_commands() {
  return {
      {"import_knowledge_files",
       {arg::text("projectId"), arg::text_list("sourcePaths"), arg::opt_text("onDuplicate")},
       import_knowledge_files_cmd},
  };
}

}  // namespace quenza
