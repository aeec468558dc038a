// The knowledge import: every importable file among the chosen paths becomes
// one Markdown file in the project's memory folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <variant>

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;
using namespace knowledge_detail;

namespace {

auto logger() { return log::get("quenza_lib::commands"); }

// The new content of a memory file: converted text, or a source to copy.
using Content = std::variant<std::string, fs::path>;

// A Markdown source that grew past the screening's cap after it was
// screened: copied no further than the cap allows.
struct SourceTooLarge {};

// Copies at most `cap` bytes of `source` into `out`; a longer source is
// SourceTooLarge, an OS failure its text.
using CopyResult = std::variant<std::monostate, SourceTooLarge, std::string>;
CopyResult copy_into(int out, const fs::path& source,
                                                             std::uint64_t cap) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return os_error_text(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return os_error_text(EINVAL);
  }
  std::array<char, 65536> buffer;
  std::uint64_t total = 0;
  CopyResult result;
  for (;;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap + 1 - total));
    ssize_t got = ::read(in, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = os_error_text(errno);
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > cap) {
      result = SourceTooLarge{};
      break;
    }
    if (Expected<void> put = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !put) {
      result = std::string(put.error().what());
      break;
    }
  }
  ::close(in);
  return result;
}

// The staging files of the imports running in this process; a sweep leaves
// them alone.
std::mutex g_live_mutex;
std::set<std::string>& live_staging() {
  static auto* live = new std::set<std::string>();
  return *live;
}

constexpr std::string_view kStagingPrefix = ".import-";
constexpr std::string_view kStagingSuffix = ".part";

bool is_staging_name(std::string_view name) {
  return name.size() > kStagingPrefix.size() + kStagingSuffix.size() && name.starts_with(kStagingPrefix) &&
         name.ends_with(kStagingSuffix);
}

void forget_staged(const fs::path& path) {
  std::lock_guard lock(g_live_mutex);
  live_staging().erase(path.native());
}

void drop_staged(const fs::path& staged) {
  ::unlink(staged.c_str());
  forget_staged(staged);
}

Error could_not_write(std::string_view name, std::string_view why) {
  return Error(fmt::format("Could not write {}: {}", text::to_valid_utf8(name), why));
}
Error could_not_write(std::string_view name, int err) { return could_not_write(name, os_error_text(err)); }

// Writes the content to a hidden temporary file in the memory folder. Its
// extension is not a Markdown one, so no listing or duplicate check sees it.
// The name is registered before the file exists, so that no sweep removes it.
// Failures carry the import's error text for `name`.
Expected<fs::path> stage(const fs::path& dir, const Content& content, const std::string& name) {
  fs::path path = dir / fmt::format("{}{}{}", kStagingPrefix, uuid_v4(), kStagingSuffix);
  {
    std::lock_guard lock(g_live_mutex);
    live_staging().insert(path.native());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    forget_staged(path);
    return could_not_write(name, err);
  }
  std::optional<Error> failure;
  if (const auto* text = std::get_if<std::string>(&content)) {
    if (Expected<void> put = write_all(fd, *text); !put) failure = could_not_write(name, put.error().what());
  } else {
    const fs::path& source = std::get<fs::path>(content);
    auto copied = copy_into(fd, source, kTextKindCap);
    if (std::holds_alternative<SourceTooLarge>(copied))
      failure = Error(fmt::format("{}: Blocked: file too large (max {} MB for .{}).", path_text(source),
                                  kTextKindCap / (1024 * 1024), ext_of(source).value_or("md")));
    else if (const auto* why = std::get_if<std::string>(&copied))
      failure = could_not_write(name, *why);
  }
  if (!failure && ::fsync(fd) != 0) failure = could_not_write(name, errno);
  if (::close(fd) != 0 && !failure) failure = could_not_write(name, errno);
  if (failure) {
    drop_staged(path);
    return std::move(*failure);
  }
  return path;
}

// Gives the staged file the first free name, never taking one another
// writer took meanwhile.
Expected<fs::path> claim_and_publish(const fs::path& staged, const fs::path& dir, const std::string& name) {
  std::string tried = name;
  int err = 0;
  fs::path last;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path candidate = unique_dest(dir, name);
    tried = candidate.filename().native();
    err = rename_no_replace(staged, candidate);
    if (err == 0) {
      forget_staged(staged);
      return candidate;
    }
    // Taken meanwhile: the next free name. Taken although it looked free (a
    // dangling link): no other name would be chosen, so it is an error.
    if (err == EEXIST && candidate != last) {
      last = candidate;
      continue;
    }
    break;
  }
  drop_staged(staged);
  return could_not_write(tried, err == 0 ? EEXIST : err);
}

// Stores one memory file under `name`. The new content is written first,
// so a Markdown source inside the memory folder is copied before it can go.
// Under Replace the new file is then renamed over any earlier file of its
// plain name, and only after that do the other earlier copies and the old
// rows go: a failure or a kill at any moment leaves the earlier copy or the
// new file, never neither. Failures carry the import's error text.
Task<Expected<fs::path>> store_memory_file(App& app, const std::string& project_id,
                                           const fs::path& memory_dir, std::string name, std::string stem,
                                           std::optional<std::string> source_name, Content content,
                                           OnDuplicate policy) {
  // Lambdas are named before co_await: g++ 12 mishandles capturing temporaries there.
  auto write = [memory_dir, content = std::move(content), name] { return stage(memory_dir, content, name); };
  Expected<fs::path> staged = co_await run_blocking(std::move(write));
  if (!staged) co_return staged;
  if (policy == OnDuplicate::KeepBoth) {
    auto publish = [staged = *staged, memory_dir, name] { return claim_and_publish(staged, memory_dir, name); };
    co_return co_await run_blocking(std::move(publish));
  }
  std::string match_name = source_name.value_or(stem);
  auto find = [memory_dir, stem, match_name] { return find_matching_memory_files(memory_dir, stem, match_name); };
  std::vector<fs::path> earlier = co_await run_blocking(std::move(find));
  auto publish = [staged = *staged, memory_dir, name]() -> Expected<fs::path> {
    fs::path dest = memory_dir / name;
    if (::rename(staged.c_str(), dest.c_str()) == 0) {
      forget_staged(staged);
      return dest;
    }
    int err = errno;
    drop_staged(staged);
    return could_not_write(name, err);
  };
  Expected<fs::path> dest = co_await run_blocking(std::move(publish));
  if (!dest || earlier.empty()) co_return dest;
  fs::path kept = *dest;
  co_await remove_replaced_files(app, project_id, std::move(earlier), std::move(kept));
  co_return dest;
}

}  // namespace

void remove_stale_staging(const fs::path& memory_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_staging_name(it->path().filename().native())) continue;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    std::lock_guard lock(g_live_mutex);
    if (live_staging().count(it->path().native())) continue;
    ::unlink(it->path().c_str());
  }
}

void remove_stale_temp_files(const fs::path& memory_dir, fs::file_time_type before) {
  remove_stale_staging(memory_dir);
  std::error_code ec;
  for (fs::directory_iterator it(memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temp_file_name(it->path().filename().native())) continue;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    std::error_code time_ec;
    fs::file_time_type changed = fs::last_write_time(it->path(), time_ec);
    if (time_ec || changed >= before) continue;
    ::unlink(it->path().c_str());
  }
}

namespace {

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
  stats.last_error = text;
  if (stats.errors.size() < 5) stats.errors.push_back(std::move(text));
  ++stats.skipped;
}

Task<void> write_converted_md(App& app, std::string project_id, fs::path memory_dir,
                              std::string stem, std::string markdown, ImportStats& stats,
                              std::string kind, std::optional<std::string> source_name,
                              OnDuplicate policy) {
  std::string name = stem + ".md";
  Content content = std::move(markdown);
  Expected<fs::path> dest = co_await store_memory_file(app, project_id, memory_dir, name, stem,
                                                       source_name, std::move(content), policy);
  if (!dest) {
    push_ingest_error(stats, dest.error().what());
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

namespace {

// What the file work of one source found, before anything is stored: the
// screening, the extension rule and the conversion, none of which depends
// on another source or on the memory folder, so the sources of one import
// are prepared side by side while their results are stored in order.
struct PreparedSource {
  enum class Step { Skip, Fail, Convert, Copy, Image };
  fs::path source;
  Step step = Step::Skip;
  // The error text (Fail) or the converted Markdown (Convert).
  std::string text;
  const char* kind = "md";
};

// The second half's file work, for a screened file.
PreparedSource prepare_trusted(fs::path source) {
  PreparedSource out;
  out.source = std::move(source);
  auto ext = ext_of(out.source);
  if (!ext || !is_allowed_ext(*ext) || is_image_ext(*ext)) return out;
  auto conv = converter_for(*ext);
  if (!conv) {
    out.step = PreparedSource::Step::Copy;
    return out;
  }
  out.kind = conv->kind;
  auto convert = [&] {
    try {
      return conv->convert(out.source);
    } catch (const std::bad_alloc&) {
      // The allocator's own text tells the user nothing.
      throw Error(fmt::format("Not enough memory to convert {}", path_text(out.source)));
    }
  };
  Expected<std::string> converted = attempt(convert);
  out.step = converted ? PreparedSource::Step::Convert : PreparedSource::Step::Fail;
  out.text = converted ? std::move(*converted) : std::string(converted.error().what());
  return out;
}

PreparedSource prepare_source(fs::path source) {
  Expected<void> screened = attempt([&] { validate_knowledge_file(source); });
  if (!screened) {
    PreparedSource out;
    out.step = PreparedSource::Step::Fail;
    out.text = fmt::format("{}: {}", path_text(source), screened.error().what());
    out.source = std::move(source);
    return out;
  }
  auto ext = ext_of(source);
  if (ext && is_image_ext(*ext)) {
    PreparedSource out;
    out.step = PreparedSource::Step::Image;
    out.source = std::move(source);
    return out;
  }
  if (!ext) {
    PreparedSource out;
    out.source = std::move(source);
    return out;
  }
  return prepare_trusted(std::move(source));
}

// Stores what was prepared; every outcome lands in `stats`.
Task<void> store_prepared(App& app, std::string project_id, fs::path memory_dir, PreparedSource prepared,
                          ImportStats& stats, OnDuplicate policy) {
  const fs::path& source = prepared.source;
  switch (prepared.step) {
    case PreparedSource::Step::Skip:
      ++stats.skipped;
      co_return;
    case PreparedSource::Step::Fail:
      push_ingest_error(stats, std::move(prepared.text));
      co_return;
    case PreparedSource::Step::Convert: {
      std::string stem = file_stem_of(source).value_or("imported");
      std::string kind = prepared.kind;
      std::optional<std::string> source_name = file_name_of(source);
      co_await write_converted_md(app, project_id, memory_dir, stem, std::move(prepared.text), stats,
                                  std::move(kind), std::move(source_name), policy);
      co_return;
    }
    case PreparedSource::Step::Copy:
      break;
    case PreparedSource::Step::Image: {
      std::string stem = file_stem_of(source).value_or("photo");
      std::optional<std::string> source_name = file_name_of(source);
      auto describing = image_to_markdown(app, source);
      Expected<std::string> markdown = co_await attempt(std::move(describing));
      if (!markdown) {
        push_ingest_error(stats, fmt::format("{}: {}", path_text(source), markdown.error().what()));
        co_return;
      }
      std::string kind = "image";
      co_await write_converted_md(app, project_id, memory_dir, stem, std::move(*markdown), stats, std::move(kind),
                                  std::move(source_name), policy);
      co_return;
    }
  }
  // md and markdown: copied byte for byte under the source's own name.
  std::string stem = file_stem_of(source).value_or("imported");
  std::optional<std::string> source_name = file_name_of(source);
  std::string name = source_name.value_or("imported.md");
  Content content = source;
  Expected<fs::path> dest = co_await store_memory_file(app, project_id, memory_dir, name, stem, source_name,
                                                       std::move(content), policy);
  if (!dest) {
    push_ingest_error(stats, dest.error().what());
    co_return;
  }
  ++stats.md;
  if (auto written = file_name_of(*dest)) {
    stats.imported.push_back(*written);
    stats.written.push_back(*written);
  }
}

// How many sources are prepared at once: one per core, so the converted
// texts held at a time stay within that many times the per-file caps.
std::size_t prepare_width() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Task<void> ingest_one_file_trusted(App& app, std::string project_id, fs::path source,
                                   fs::path memory_dir, ImportStats& stats, OnDuplicate policy) {
  auto prepare = [source] { return prepare_trusted(source); };
  PreparedSource prepared = co_await run_blocking(std::move(prepare));
  co_await store_prepared(app, std::move(project_id), std::move(memory_dir), std::move(prepared), stats, policy);
}

Task<void> ingest_one_file(App& app, std::string project_id, fs::path source,
                           fs::path memory_dir, ImportStats& stats, OnDuplicate policy) {
  auto prepare = [source] { return prepare_source(source); };
  PreparedSource prepared = co_await run_blocking(std::move(prepare));
  co_await store_prepared(app, std::move(project_id), std::move(memory_dir), std::move(prepared), stats, policy);
}

namespace {

// Removes the run's temporary uploads when the run's frame goes, however the
// run ended.
struct UploadCleanup {
  std::vector<std::string> paths;
  ~UploadCleanup() { remove_temp_uploads(paths); }
};

std::uint32_t files_imported(const ImportStats& stats) {
  return stats.md + stats.pdf + stats.sheets + stats.docs + stats.images;
}

std::string display_name(const fs::path& file) {
  return text::to_valid_utf8(file_name_of(file).value_or(path_text(file)));
}

ImportRefusal unreadable_refusal(const std::string& path, int err) {
  return {display_name(fs::path(path)), "Cannot read file: " + os_error_text(err ? err : ENOENT)};
}

// The reason without the source path the log line starts with, and with the
// file's own name wherever a converter named its path: the path of an
// upload is a folder of ours that the user never chose.
std::string refusal_reason(const fs::path& file, const std::string& error) {
  std::string path = path_text(file);
  std::string prefix = path + ": ";
  std::string reason = error.starts_with(prefix) ? error.substr(prefix.size()) : error;
  text::replace_all(reason, path, display_name(file));
  return text::to_valid_utf8(reason.empty() ? "Could not import this file." : reason);
}

}  // namespace

Task<ImportStats> ingest_local_paths(App& app, std::string project_id,
                                     std::vector<std::string> paths, OnDuplicate policy,
                                     ImportProgressFn on_file) {
  UploadCleanup cleanup{paths};
  check_project_id(project_id);
  // Before any folder is made for it.
  co_await check_project_known(app, project_id);
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  auto create_memory_dir = [memory_dir] {
    std::error_code ec;
    fs::create_directories(memory_dir, ec);
    return ec;
  };
  std::error_code create_error = co_await run_blocking(std::move(create_memory_dir));
  if (create_error) throw Error(os_error_text(create_error));
  // One import per project at a time: free names and replacements of one run
  // are never raced by another.
  auto guard = co_await lock_project_imports(project_id);
  // What a killed import left behind; the running ones are left alone.
  auto sweep = [memory_dir] { remove_stale_staging(memory_dir); };
  co_await run_blocking(std::move(sweep));
  ImportStats stats;
  // The sources in import order; an unreadable path is named and counted.
  auto find_sources = [paths] {
    std::vector<fs::path> sources;
    std::vector<ImportRefusal> unreadable;
    for (const std::string& path : paths) {
      errno = 0;
      PathKind k = classify(path);
      if (k == PathKind::Unreadable) unreadable.push_back(unreadable_refusal(path, path.empty() ? ENOENT : errno));
      if (k == PathKind::File) sources.emplace_back(path);
      if (k != PathKind::Dir) continue;
      std::vector<fs::path> found = walk_import_sources(path);
      sources.insert(sources.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return std::pair{std::move(sources), std::move(unreadable)};
  };
  auto [sources, unreadable] = co_await run_blocking(std::move(find_sources));
  stats.skipped += static_cast<std::uint32_t>(unreadable.size());
  stats.refused = std::move(unreadable);

  // Up to `width` sources are prepared on the blocking pool at once, ahead
  // of the one being stored; each is stored in order as soon as it and all
  // before it are ready, so names, counts and errors come out as one after
  // another would give them.
  const std::size_t width = prepare_width();
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for every signal, so a finished preparation never waits to send.
  auto done = std::make_shared<Done>(executor, sources.size() + 1);
  auto slots = std::make_shared<std::vector<std::optional<PreparedSource>>>(sources.size());
  auto slot_mutex = std::make_shared<std::mutex>();
  std::size_t started = 0;
  auto start = [&](std::size_t i) {
    auto job = [source = sources[i], i, done, slots, slot_mutex,
                claim = Runtime::BlockingClaim()]() mutable -> Task<void> {
      Runtime::BlockingClaim held = std::move(claim);
      Expected<PreparedSource> attempted = attempt([&] { return prepare_source(source); });
      PreparedSource prepared;
      if (attempted) {
        prepared = std::move(*attempted);
      } else {
        prepared.source = source;
        prepared.step = PreparedSource::Step::Fail;
        prepared.text = fmt::format("{}: {}", path_text(source), attempted.error().what());
      }
      {
        std::lock_guard lock(*slot_mutex);
        (*slots)[i] = std::move(prepared);
      }
      done->try_send(boost::system::error_code{}, i);
      co_return;
    };
    asio::co_spawn(Runtime::get().blocking_pool(), std::move(job), asio::detached);
  };
  for (std::size_t next = 0; next < sources.size(); ++next) {
    while (started < sources.size() && started < next + width) start(started++);
    std::string name = display_name(sources[next]);
    if (on_file) on_file(next + 1, sources.size(), name);
    std::optional<PreparedSource> prepared;
    for (;;) {
      {
        std::lock_guard lock(*slot_mutex);
        prepared = std::move((*slots)[next]);
        (*slots)[next].reset();
      }
      if (prepared) break;
      co_await done->async_receive(asio::use_awaitable);
    }
    std::uint32_t before = files_imported(stats);
    stats.last_error.clear();
    co_await store_prepared(app, project_id, memory_dir, std::move(*prepared), stats, policy);
    if (files_imported(stats) == before)
      stats.refused.push_back({std::move(name), refusal_reason(sources[next], stats.last_error)});
  }
  co_return stats;
}

Task<void> sweep_stale_import_files(App& app) {
  // No database yet: the next import sweeps its own folder.
  auto listing = project_memory_dirs(app);
  std::optional<std::vector<fs::path>> listed =
      co_await best_effort("Listing the project memory folders to sweep", std::move(listing));
  if (!listed) co_return;
  // The file system stamps times from a coarser clock than this one: the
  // margin keeps a file that a writer made just after the sweep began.
  const fs::file_time_type before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  auto sweep = [dirs = std::move(*listed), before] {
    for (const fs::path& dir : dirs) remove_stale_temp_files(dir, before);
  };
  co_await run_blocking(std::move(sweep));
}

Task<std::uint64_t> ensure_memory_ready_to_publish(App& app, std::string project_id) {
  check_project_id(project_id);
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  auto create_and_count = [memory_dir] {
    std::error_code ec;
    fs::create_directories(memory_dir, ec);
    return std::pair{ec, ec ? 0 : count_md_in_dir(memory_dir)};
  };
  auto [error, count] = co_await run_blocking(std::move(create_and_count));
  if (error) throw Error(os_error_text(error));
  if (count > 0) co_return count;
  DbPool pool = co_await get_pool(app);
  auto local_path = [project_id](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT local_path FROM projects WHERE id = ?1");
    st.bind(1, project_id);
    if (!st.step()) return std::nullopt;
    auto value = st.get_text(0);
    if (!value || text::is_blank(*value)) return std::nullopt;
    return std::string(text::trim(*value));
  };
  auto local = co_await pool.with(std::move(local_path));
  if (!local) co_return 0;
  std::vector<std::string> paths{*local};
  ImportStats stats = co_await ingest_local_paths(app, project_id, std::move(paths), OnDuplicate::KeepBoth);
  std::uint64_t imported = std::uint64_t{stats.md} + stats.pdf + stats.sheets + stats.docs + stats.images;
  if (imported > 0) co_return imported;
  auto count_md = [memory_dir] { return count_md_in_dir(memory_dir); };
  co_return co_await run_blocking(std::move(count_md));
}

Task<std::vector<IngestNotice>> ingest_imported_files(App& app, std::string project_id,
                                                     std::vector<std::string> names) {
  std::vector<IngestNotice> outcomes;
  auto keep = [&outcomes](const std::string& name, Expected<IngestNotice> outcome) {
    if (!outcome) {
      logger()->warn("CIE ingest failed for {}: {}", name, outcome.error().what());
      return;
    }
    logger()->info("CIE {}: {} \u2192 {}", name, outcome->decision, outcome->message);
    outcomes.push_back(std::move(*outcome));
  };
  const MemoryFileIngestHook& hook = app.hooks<KnowledgeHooks>().ingest_memory_file;
  if (auto many = hook.get_many()) {
    auto ingesting = many(app, project_id, names);
    Expected<std::vector<Expected<IngestNotice>>> results = co_await attempt(std::move(ingesting));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!results) keep(names[i], results.error());
      else if (i < results->size()) keep(names[i], std::move((*results)[i]));
    }
    co_return outcomes;
  }
  auto ingest = hook.get();
  if (!ingest) co_return outcomes;
  for (const std::string& name : names) {
    auto ingesting = ingest(app, project_id, name);
    keep(name, co_await attempt(std::move(ingesting)));
  }
  co_return outcomes;
}

namespace {

Json outcome_json(const IngestNotice& o) {
  Json j = Json::object();
  j["contextName"] = json_or_null(o.context_name);
  j["decision"] = o.decision;
  j["message"] = o.message;
  j["score"] = o.score;
  j["title"] = o.title;
  return j;
}

// The page learns the outcome from the command's result as well.
void emit_quietly(App& app, const std::string& event, const Json& payload) {
  best_effort(fmt::format("Sending {}", event), [&] { app.emit(event, payload); });
}

// `knowledge-import-done`: what the run imported and what it refused, so that
// every view of the project can reload and name the refused files.
Json import_done_json(const std::string& project_id, const ImportStats& stats) {
  Json done = Json::object();
  done["projectId"] = project_id;
  done["imported"] = Json::array();
  for (const std::string& name : stats.imported) done["imported"].push_back(text::to_valid_utf8(name));
  done["refused"] = Json::array();
  for (const ImportRefusal& r : stats.refused) {
    Json entry = Json::object();
    entry["name"] = r.name;
    entry["reason"] = r.reason;
    done["refused"].push_back(std::move(entry));
  }
  return done;
}

Task<Json> import_knowledge_files_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  OnDuplicate policy = parse_on_duplicate(args.opt_text("onDuplicate"));
  auto sources = args.text_list("sourcePaths");
  bool any = !sources.empty();
  ImportProgressFn progress = [&app, project_id](std::size_t current, std::size_t total, const std::string& name) {
    Json p = Json::object();
    p["projectId"] = project_id;
    p["current"] = current;
    p["total"] = total;
    p["name"] = name;
    emit_quietly(app, "knowledge-import-progress", std::move(p));
  };
  ImportStats stats = co_await ingest_local_paths(app, project_id, std::move(sources), policy, std::move(progress));
  logger()->info("Imported knowledge for {}: {} md, {} pdf, {} sheets, {} docs, {} images, {} skipped",
                 project_id, stats.md, stats.pdf, stats.sheets, stats.docs, stats.images,
                 stats.skipped);
  auto& hooks = app.hooks<KnowledgeHooks>();
  if (auto record = hooks.record_recent_imports.get()) record(app, project_id, stats.imported);
  if (auto reindex = hooks.reindex_project.get()) {
    // The rebuild's outcome is not the import's.
    auto rebuilding = reindex(app, project_id);
    co_await best_effort("Rebuilding the project's index after the import", std::move(rebuilding));
  }
  // Context intelligence looks each file up in the memory folder, so it gets
  // the written names (report.md), not the source names (report.pdf).
  std::vector<IngestNotice> outcomes = co_await ingest_imported_files(app, project_id, stats.written);
  Json payload = Json::array();
  for (const IngestNotice& outcome : outcomes) payload.push_back(outcome_json(outcome));
  // The files are imported either way; a page that missed the event sees
  // them on its next listing.
  if (!payload.empty()) emit_quietly(app, "context-intel-ingest", payload);
  Json files = to_json(co_await list_knowledge_files(app, project_id));
  return_free_memory();
  if (any) emit_quietly(app, "knowledge-import-done", import_done_json(project_id, stats));
  co_return files;
}

}  // namespace

CommandList knowledge_import_commands() {
  return {
      {"import_knowledge_files",
       {arg::text("projectId"), arg::text_list("sourcePaths"), arg::opt_text("onDuplicate")},
       import_knowledge_files_command},
  };
}

}  // namespace quenza
