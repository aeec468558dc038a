// Saving, deleting and clearing practice strategies, with their sample copies
// and the Markdown mirror in the project's memory folder.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "journal/entries.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/image_ingest.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "trading/strategy.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/names.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "util/path.hpp"
#include "util/root_guard.hpp"
#include "workspace/projects.hpp"

namespace fs = std::filesystem;

namespace quenza::trading {

namespace {

std::optional<std::string> member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer points into `object` and is valid only while that object lives unchanged. The save
// can hold such pointers across its co_awaits because it owns `input` by value.
const Json* member_list(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string cut(std::string_view text, std::size_t n) { return std::string(text::take_chars(text, n)); }

// A piece of a sample file name: anything but an ASCII letter, digit, "-" or
// "_" becomes "-" (so a label such as "1m/5m" cannot form a path), then the
// first `n` characters.
std::string name_piece(std::string_view text, std::size_t n) {
  // next_char moves `pos` past a whole character, so a multi-byte letter costs one "-" and one
  // count: "naïve" becomes "na-ve". The cast to char loses nothing, as a kept character is ASCII.
  std::string out;
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    char32_t c = text::next_char(text, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '-';
    ++count;
  }
  return out;
}

// The id names the samples folder and the mirror file, and a delete removes that folder with
// everything in it. An id therefore has to pass here before a path is built from it;
// persist_and_vision_samples does not repeat the check and relies on its caller.
void check_strategy_id(std::string_view id) {
  if (!is_plain_path_name(id)) throw Error("Invalid strategy id");
}

// A `_json` list column read as records; unreadable text gives none.
template <class T, class Read>
std::vector<T> stored_list(const std::optional<std::string>& column, Read read) {
  // A NULL column is read as the text "[]", so it gives an empty list just as unreadable text
  // does.
  Json parsed = parse_json_marking_duplicates(column.value_or("[]"));
  return read(parsed).value_or(std::vector<T>{});
}

template <class T>
std::string list_json(const std::vector<T>& list) {
  // When the list cannot be written as JSON, the column gets "[]" and the save goes on.
  return best_effort("Writing a list as JSON", [&] { return dump_json(to_json(list)); }).value_or("[]");
}

// The two columns of a saved row that a save falls back on when its input carries no "tradeWays"
// or no "samples" array.
struct Stored {
  std::vector<TradeWay> trade_ways;
  std::vector<StrategySample> samples;
};

// Compares the spelling of the paths only: "a/./b" equals "a/b", but links are not resolved and
// the disk is not read.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

// With n = 0, way "way-default", role "custom", label "1m/5m", id "abcdef123456" and ext "png" the
// name is "00-way-default-custom-1m-5m-abcdef12.png". `ext` goes in as given, without name_piece.
std::string sample_file_name(std::size_t n, const StrategySample& s, std::string_view ext) {
  return fmt::format("{:02}-{}-{}-{}-{}.{}", n, name_piece(s.way_id, 12), name_piece(s.role, 12),
                     name_piece(s.label, 8), name_piece(s.id, 8), ext);
}

// File work comes first, in one blocking step: check the sources, plan the names, stage the
// copies, land them. Only then are the vision digests made, from the landed files. The result
// follows the given order, without the entries whose source is not a regular file.
Task<std::vector<StrategySample>> persist_and_vision_samples(App& app, fs::path memory,
                                                             std::string strategy_id,
                                                             std::vector<TradeWay> ways,
                                                             std::vector<StrategySample> given) {
  const fs::path folder = memory / "strategies" / strategy_id / "samples";
  // One sample on its way through the steps. `staged` is non-empty only while a temporary copy
  // exists that has not landed; drop_staged and the landing loop both rely on that.
  struct Planned {
    StrategySample sample;
    fs::path source;
    fs::path destination;
    fs::path staged;
    std::string stem;
    std::string ext;
    std::optional<std::string> given_summary;
  };
  auto plan = [&]() {
    std::error_code ec;
    // Entries after the first 72 are neither checked nor kept, and no error is raised for them.
    const std::size_t considered = std::min<std::size_t>(given.size(), 72);
    // Samples are kept as pictures: a file that is not an image by its
    // first bytes refuses the save before anything is written.
    for (std::size_t n = 0; n < considered; ++n) {
      fs::path source(std::string(text::trim(given[n].path)));
      if (is_regular_file_at(source)) check_image_file(source);
    }
    // An already existing folder is no error here. Should the call report no error and still leave
    // no directory, the message below uses not_a_directory instead of an empty code.
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
      throw Error(fmt::format("Failed to create samples folder: {}",
                              os_error_text(ec ? ec : std::make_error_code(std::errc::not_a_directory))));
    std::vector<Planned> out;
    // `n` is the position in the given list, not among the kept samples. If the second of three
    // files is missing, the names start with "00-" and "02-".
    for (std::size_t n = 0; n < considered; ++n) {
      const StrategySample& in = given[n];
      fs::path source(std::string(text::trim(in.path)));
      if (!is_regular_file_at(source)) continue;
      Planned p;
      StrategySample& s = p.sample;
      auto way = std::find_if(ways.begin(), ways.end(), [&](const TradeWay& w) { return w.id == in.way_id; });
      // A way id that matches none of the ways falls back to the first way, or to "way-default"
      // when there are no ways at all, so a sample is not tied to a way the strategy lacks.
      s.way_id = way != ways.end() ? way->id : !ways.empty() ? ways.front().id : "way-default";
      s.role = cut(text::to_lower(text::trim(in.role)), 24);
      if (s.role.empty()) s.role = "custom";
      s.label = cut(text::trim(in.label), 16);
      // Role has to be settled before label, because an empty label takes the role: a sample with
      // neither ends up as "custom" in both.
      if (s.label.empty()) s.label = s.role;
      s.id = cut(text::trim(in.id), 40);
      // The id is filled in before the file name is built, since its first eight characters are
      // part of that name.
      if (s.id.empty()) s.id = uuid_v4();
      if (in.original_name && !text::is_blank(*in.original_name))
        s.original_name = in.original_name;
      else
        s.original_name = file_name_of(source).value_or("sample.png");
      p.ext = ext_of(source).value_or("");
      if (p.ext.empty()) p.ext = "png";
      p.destination = folder / sample_file_name(n, s, p.ext);
      // name_piece lets no dot through, so stem() takes off just the extension. land_copy needs
      // stem and extension apart to form another name when the first is taken.
      p.stem = p.destination.stem().string();
      // Already this sample's copy, under its name or a name of its own.
      if (source.parent_path().lexically_normal() == folder.lexically_normal() &&
          is_landed_name(file_name_of(source).value_or(""), p.stem, p.ext))
        p.destination = folder / source.filename();
      // The record gets a valid UTF-8 text of the path, while `destination` keeps the native bytes
      // that the file calls and the vision call use.
      s.path = text::to_valid_utf8(p.destination.native());
      if (in.title) s.title = cut(text::trim(*in.title), 60);
      if (in.note) s.note = cut(text::trim(*in.note), 500);
      // A given summary counts only when more than 20 bytes remain after trimming. A shorter one
      // is dropped, and the sample goes to vision if its type allows it.
      if (in.vision_summary && text::trim(*in.vision_summary).size() > 20) p.given_summary = in.vision_summary;
      // Moved only now, because the fallback name, the extension and the folder test above still
      // read `source`.
      p.source = std::move(source);
      out.push_back(std::move(p));
    }
    // Every copy is staged under its own temporary name before any takes
    // its final name: a sample that moved can then never overwrite a file
    // another sample still has to read. A final name never replaces a file:
    // a copy whose name is taken (a sample of the saved strategy) gets a
    // name of its own, so the saved strategy's files stay as they are until
    // its row names the new ones.
    auto drop_staged = [&out] {
      for (Planned& p : out)
        if (!p.staged.empty()) ::unlink(p.staged.c_str());
    };
    for (Planned& p : out) {
      // The file already stands where it belongs. `staged` stays empty, so the landing loop skips
      // it and the planned path remains the sample's path.
      if (same_path(p.source, p.destination)) continue;
      // On failure stage_copy returns an empty path and leaves nothing behind, so drop_staged has
      // only the copies staged before this one to remove.
      p.staged = stage_copy(p.source, folder, ec);
      if (ec) {
        drop_staged();
        throw Error(fmt::format("Failed to save sample: {}", os_error_text(ec)));
      }
    }
    for (Planned& p : out) {
      if (p.staged.empty()) continue;
      fs::path landed = land_copy(p.staged, folder, p.stem, p.ext, ec);
      // Cleared before the error test because the temporary file is gone either way: renamed on
      // success, removed by land_copy on failure. drop_staged then touches only the copies still
      // waiting.
      p.staged.clear();
      if (ec) {
        drop_staged();
        throw Error(fmt::format("Failed to save sample: {}", os_error_text(ec)));
      }
      // The landed name can differ from the planned one, for example "<stem>.<8 hex>.<ext>" when
      // the plain name was taken, so both paths are set again from what land_copy returned.
      p.destination = landed;
      p.sample.path = text::to_valid_utf8(landed.native());
    }
    return out;
  };
  // `plan` refers to this coroutine's locals, which stay alive because the coroutine waits here
  // until the step is done.
  std::vector<Planned> planned = co_await run_blocking(std::move(plan));
  std::vector<StrategySample> result;
  result.reserve(planned.size());
  for (Planned& p : planned) {
    // A kept summary spares the vision call. A sample without one whose path fails
    // is_coach_image_path is still saved, with no summary.
    if (p.given_summary) {
      p.sample.vision_summary = std::move(p.given_summary);
    } else if (is_coach_image_path(p.sample.path)) {
      // One vision call at a time, in sample order.
      auto extracting = image_to_markdown(app, p.destination);
      // attempt holds a failed vision call as a value, so one bad image does not fail the save:
      // the error text becomes that sample's summary and the loop goes on.
      Expected<std::string> digest = co_await attempt(std::move(extracting));
      p.sample.vision_summary =
          digest ? cut(*digest, 2500) : fmt::format("_(Vision extract failed: {})_", digest.error().what());
    }
    result.push_back(std::move(p.sample));
  }
  co_return result;
}

// Builds the text from the record alone. Empty lists of sessions, ways or samples leave out their
// whole section, while the timeframe and rules headings are written in any case.
std::string strategy_markdown(const PracticeStrategy& s) {
  std::string out = fmt::format("# Strategy · {}\n\n", s.name);
  out += fmt::format("- Domain: `{}`\n", s.domain);
  out += fmt::format("- Timezone: `{}`\n", s.timezone);
  out += "- Timeframe stack:\n";
  for (const StrategySlot& slot : s.slots)
    out += fmt::format("  - **{}** (`{}`) — role `{}`\n", slot.title, slot.label, slot.role);
  if (!s.sessions.empty()) {
    out += "- Session windows:\n";
    for (const SessionWindow& w : s.sessions)
      out += fmt::format("  - **{}** (priority {}): `{}`–`{}`\n", w.label, w.priority, w.start, w.end);
  }
  out += "\n## Rules (how I trade / practice)\n\n";
  out += text::trim(s.rules);
  out += "\n\n";
  if (!s.trade_ways.empty()) {
    out += "## Trading types (same strategy)\n\n_Variants of how this strategy is traded — not separate strategies._\n\n";
    for (const TradeWay& w : s.trade_ways) {
      out += fmt::format("### {}\n\n", w.name);
      if (!text::is_blank(w.rules)) out += fmt::format("{}\n\n", text::trim(w.rules));
    }
  }
  if (!s.samples.empty()) {
    out += "## Reference samples\n\n";
    for (const StrategySample& sample : s.samples) {
      // Shown in place of a name when no way has the sample's way id, as with "way-default" in a
      // strategy without ways.
      std::string way = "way";
      for (const TradeWay& w : s.trade_ways)
        if (w.id == sample.way_id) {
          way = w.name;
          break;
        }
      out += fmt::format("### Sample · {} · {} (`{}`)\n\n", way, sample.label, sample.role);
      if (sample.note && !sample.note->empty()) out += fmt::format("Note: {}\n\n", *sample.note);
      if (sample.vision_summary) out += fmt::format("{}\n\n", text::trim(*sample.vision_summary));
      out += fmt::format("Path: `{}`\n\n", sample.path);
    }
  }
  out += "---\n\n_Active practice strategy — samples + daily journal train this trading brain._\n";
  return out;
}

// Failures are thrown. The save wraps this call in attempt, so that a throw does not leave its
// transaction.
void write_strategy_md(const fs::path& memory, const PracticeStrategy& s) {
  const fs::path folder = memory / "strategies";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("Failed to create strategies folder: {}", os_error_text(ec)));
  if (auto written = write_file_atomic(folder / (s.id + ".md"), strategy_markdown(s)); !written)
    throw Error(fmt::format("Failed to write strategy file: {}", written.error().what()));
}

namespace {

// The strategy's mirror and samples folder.
void remove_strategy_files(const fs::path& memory, const std::string& id) {
  // The error code is set but not read: a missing file or folder is fine, and trouble with the
  // mirror does not keep the samples folder from being removed.
  std::error_code ec;
  fs::remove(memory / "strategies" / (id + ".md"), ec);
  fs::remove_all(memory / "strategies" / id, ec);
}

// Whether a row of any project keeps the id: one that remains belongs to
// another project sharing the memory folder, and its files stay.
bool strategy_id_used(sql::Connection& db, const std::string& id) {
  // Deliberately has no project_id condition, since the question is whether any project at all
  // still holds the id.
  auto st = db.prepare("SELECT COUNT(*) FROM practice_strategies WHERE id=?1");
  st.bind_all(id);
  return st.step() && st.get_int(0).value_or(0) > 0;
}

}  // namespace

// The order matters: input checks first, then the project and the id, the stored row, the trade
// ways, the samples matched against those ways, and last the row with its mirror. Nothing is
// written to the strategy's folder or row before the checks have passed.
Task<PracticeStrategy> upsert_practice_strategy(App& app, Json input) {
  PracticeStrategy s;
  s.project_id = std::string(text::trim(member_text(input, "projectId").value_or("")));
  s.name = std::string(text::trim(member_text(input, "name").value_or("")));
  s.rules = std::string(text::trim(member_text(input, "rules").value_or("")));
  if (s.project_id.empty()) throw Error("projectId is required");
  if (s.name.empty()) throw Error("Strategy name is required");
  // Counts bytes after trimming, so twelve is the least accepted: "Buy low now" has 11 and is
  // refused, "Buy the dip." has 12 and passes.
  if (s.rules.size() <= 11) throw Error("Describe your strategy in a few sentences so Quenza can learn it.");
  // A project that does not exist gets no memory folder or row.
  check_project_id(s.project_id);
  co_await check_project_known(app, s.project_id);
  std::optional<std::string> domain = member_text(input, "domain");
  // A missing domain, one that is not a string and a blank one all become "trading".
  s.domain = domain ? text::to_lower(text::trim(*domain)) : "trading";
  s.domain = s.domain.empty() ? "trading" : cut(s.domain, 40);
  // An absent list is passed on as nullopt, which leaves the outcome to the normalize functions.
  // Slots, sessions and timezone are not taken from the stored row when the input omits them,
  // unlike trade ways and samples.
  auto given_list = [&](const char* key, auto read) {
    const Json* list = member_list(input, key);
    return list ? read(*list) : std::nullopt;
  };
  s.slots = normalize_slots(given_list("slots", read_slots));
  s.sessions = normalize_sessions(given_list("sessions", read_sessions));
  s.timezone = normalize_timezone(member_text(input, "timezone"));
  auto active = input.find("active");
  // Only an explicit false makes the strategy inactive; a missing or non-boolean "active" counts
  // as true.
  s.active = active == input.end() || !active->is_boolean() || active->get<bool>();
  // Taken once, so the row, the deactivated siblings and the returned record carry the same time.
  const std::string now = now_iso();

  DbPool pool = co_await get_pool(app);
  std::optional<std::string> given_id = member_text(input, "id");
  // A given id without a row in this project is not an error: the save then inserts a new row
  // under that id.
  s.id = given_id && !text::is_blank(*given_id) ? *given_id : uuid_v4();
  check_strategy_id(s.id);

  auto read_existing = [&](sql::Connection& db) {
    auto read = [&]() -> std::optional<Stored> {
      auto st = db.prepare(
          "SELECT id, trade_ways_json, samples_json FROM practice_strategies WHERE id=?1 AND project_id=?2");
      st.bind_all(s.id, s.project_id);
      if (!st.step()) return std::nullopt;
      Stored stored;
      stored.trade_ways = stored_list<TradeWay>(st.opt_text_named("trade_ways_json"), read_trade_ways);
      std::erase_if(stored.trade_ways, [](const TradeWay& w) { return text::is_blank(w.name); });
      stored.samples = stored_list<StrategySample>(st.opt_text_named("samples_json"), read_samples);
      return stored;
    };
    // Joins two kinds of absence: a read that failed and a row that does not exist both give
    // nullopt.
    return best_effort("Reading the stored strategy", read).value_or(std::nullopt);
  };
  std::optional<Stored> existing = co_await pool.with(std::move(read_existing));

  // An array in the input, even an empty one, takes the place of the stored ways. Without an
  // array, an existing strategy keeps its ways and a new one starts with none.
  const Json* ways = member_list(input, "tradeWays");
  if (ways)
    s.trade_ways = normalize_trade_ways(read_trade_ways(*ways));
  else if (existing)
    s.trade_ways = existing->trade_ways;

  std::string project = s.project_id;
  fs::path memory = co_await get_project_memory_dir(app, std::move(project));

  const Json* samples = member_list(input, "samples");
  // The same rule as for trade ways: an empty array clears the sample list, a missing one keeps
  // it. Stored samples are reused as they are, with no copying and no vision call.
  if (samples) {
    std::vector<StrategySample> given = read_samples(*samples).value_or(std::vector<StrategySample>{});
    fs::path folder = memory;
    std::string id = s.id;
    // The ways after normalizing or fallback, not the raw input, so each sample's way id is
    // matched against what the row will hold.
    std::vector<TradeWay> effective = s.trade_ways;
    s.samples = co_await persist_and_vision_samples(app, std::move(folder), std::move(id), std::move(effective),
                                                    std::move(given));
  } else if (existing) {
    s.samples = existing->samples;
  }

  // The lists are turned into text before the transaction starts, so the database lock is not held
  // for it. The samples have their final paths and summaries by now.
  const std::string slots_json = list_json(s.slots);
  const std::string sessions_json = list_json(s.sessions);
  const std::string ways_json = list_json(s.trade_ways);
  const std::string samples_json = list_json(s.samples);
  const bool exists = existing.has_value();
  // The deactivation, the write and the single-active rule run in one
  // immediate transaction: two saves at once then always leave exactly one
  // active strategy, and a failing insert leaves the siblings untouched.
  // The mirror is written under the same lock, so that a delete comes
  // wholly before the save (which then finds no row to update and writes
  // nothing) or wholly after it (and removes the mirror).
  std::optional<std::string> mirror_failure;
  const fs::path mirror_path = memory / "strategies" / (s.id + ".md");
  // Set inside the transaction and read after it. With mirror_failure and earlier_mirror it tells
  // the code below whether to report an error or to put the old mirror back.
  bool mirror_replaced = false;
  std::optional<std::string> earlier_mirror;
  // Returns the row's created_at, or nullopt when the update found no row. A throw from a
  // statement leaves this function as a failed write.
  auto write = [&](sql::Connection& db) {
    return db.transaction(
        [&]() -> std::optional<std::string> {
          const std::int64_t flag = s.active ? 1 : 0;
          if (exists) {
            db.prepare(
                  "UPDATE practice_strategies SET name=?1, domain=?2, rules=?3, slots_json=?4, timezone=?5, "
                  "sessions_json=?6, trade_ways_json=?7, samples_json=?8, active=?9, updated_at=?10 "
                  "WHERE id=?11 AND project_id=?12")
                .bind_all(s.name, s.domain, s.rules, slots_json, s.timezone, sessions_json, ways_json,
                          samples_json, flag, now, s.id, s.project_id)
                .run();
            // Deleted while its samples went to vision.
            if (db.changes() == 0) return std::nullopt;
          } else {
            if (s.active)
              db.prepare("UPDATE practice_strategies SET active=0, updated_at=?1 WHERE project_id=?2")
                  .bind_all(now, s.project_id)
                  .run();
            db.prepare(
                  "INSERT INTO practice_strategies (id, project_id, name, domain, rules, slots_json, timezone, "
                  "sessions_json, trade_ways_json, samples_json, active, created_at, updated_at) "
                  "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)")
                .bind_all(s.id, s.project_id, s.name, s.domain, s.rules, slots_json, s.timezone, sessions_json,
                          ways_json, samples_json, flag, now, now)
                .run();
          }
          // Runs after an update and after an insert; the condition on the id spares the row just
          // written.
          if (s.active)
            db.prepare("UPDATE practice_strategies SET active=0, updated_at=?1 WHERE project_id=?2 AND id!=?3")
                .bind_all(now, s.project_id, s.id)
                .run();
          // An update does not touch created_at, so the original value is read back for the record
          // that is returned.
          auto st = db.prepare("SELECT created_at FROM practice_strategies WHERE id=?1");
          st.bind_all(s.id);
          std::optional<std::string> created;
          if (st.step()) created = st.opt_text_named("created_at");
          // Ends the SELECT here, so it is not left open while the mirror is written and the
          // transaction commits.
          st.reset();
          // The row stays saved, as a failing mirror write leaves it.
          Expected<std::string> earlier = read_file_in(mirror_path, real_root_of(mirror_path.parent_path()));
          // Has to follow the read of the earlier mirror, which this call overwrites. attempt
          // keeps a failure from leaving the lambda as an exception, which would undo the row.
          Expected<void> mirrored = attempt([&] { write_strategy_md(memory, s); });
          if (!mirrored) {
            mirror_failure = mirrored.error().what();
          } else {
            mirror_replaced = true;
            if (earlier) earlier_mirror = std::move(*earlier);
          }
          return std::optional<std::string>(created.value_or(now));
        },
        true);
  };
  auto writing = pool.with(std::move(write));
  // The failure is kept as a value because C++ does not allow co_await inside a catch handler, and
  // putting the mirror back has to be awaited before the error is thrown on.
  Expected<std::optional<std::string>> committed = co_await attempt(std::move(writing));
  if (!committed) {
    // The commit failed after the mirror was replaced: the saved strategy
    // keeps the mirror of its row.
    auto restore = [&] {
      // With no replaced mirror there is nothing to undo. Otherwise the earlier text is written
      // back, or the new file is removed when there was no earlier text.
      if (!mirror_replaced) return;
      std::error_code ec;
      if (!earlier_mirror) fs::remove(mirror_path, ec);
      else (void)write_file_atomic(mirror_path, *earlier_mirror);
    };
    co_await run_blocking(std::move(restore));
    throw committed.error();
  }
  std::optional<std::string> created = std::move(*committed);
  if (!created) {
    // Without a samples array this save copied no files, so there is nothing to clear away.
    if (samples) {
      // The copies this save made belong to no strategy now.
      std::string id = s.id;
      auto used = [id](sql::Connection& db) { return strategy_id_used(db, id); };
      if (!co_await pool.with(std::move(used))) {
        auto remove = [&memory, &s] { remove_strategy_files(memory, s.id); };
        co_await run_blocking(std::move(remove));
      }
    }
    throw Error("Strategy not found");
  }
  // Thrown only after the commit: the caller gets an error although the row is saved, and the
  // refresh below is not reached.
  if (mirror_failure) throw Error(*mirror_failure);
  s.created_at = std::move(*created);
  s.updated_at = now;

  std::string refresh_id = s.project_id;
  // Comes after the commit, so the saved row is already in place when the refresh runs.
  co_await journal::refresh_project_knowledge(app, std::move(refresh_id));
  co_return s;
}

Task<void> delete_practice_strategy(App& app, std::string project_id, std::string strategy_id) {
  std::string project(text::trim(project_id));
  std::string id(text::trim(strategy_id));
  if (project.empty() || id.empty()) throw Error("projectId and strategyId are required");
  check_strategy_id(id);
  DbPool pool = co_await get_pool(app);
  std::string memory_project = project;
  // Resolved before the row is deleted, so a failure to find the folder leaves the row and its
  // files untouched.
  fs::path memory = co_await get_project_memory_dir(app, std::move(memory_project));
  // The files go only when no row keeps the id: a remaining row belongs to
  // another project sharing this memory folder.
  auto remove_row = [&](sql::Connection& db) {
    // An id without a row is no error; its files are still removed if no other project uses the
    // id. The count runs on the same connection and already sees the deletion.
    db.prepare("DELETE FROM practice_strategies WHERE id=?1 AND project_id=?2").bind_all(id, project).run();
    return strategy_id_used(db, id);
  };
  bool still_used = co_await pool.with(std::move(remove_row));
  if (!still_used) {
    auto remove_files = [&] { remove_strategy_files(memory, id); };
    co_await run_blocking(std::move(remove_files));
  }
  co_await journal::refresh_project_knowledge(app, std::move(project));
}

Task<std::int64_t> clear_practice_strategies(App& app, std::string project_id) {
  std::string project(text::trim(project_id));
  if (project.empty()) throw Error("projectId is required");
  DbPool pool = co_await get_pool(app);
  std::string memory_project = project;
  fs::path memory = co_await get_project_memory_dir(app, std::move(memory_project));
  struct Cleared {
    std::int64_t count = 0;
    std::set<std::string> remaining;
  };
  auto remove_rows = [&](sql::Connection& db) {
    Cleared c;
    db.prepare("DELETE FROM practice_strategies WHERE project_id=?1").bind_all(project).run();
    // Read directly after the DELETE, whose row count it returns.
    c.count = db.changes();
    // Collects the ids of all projects, not just this one, because the folder may be shared.
    auto st = db.prepare("SELECT id FROM practice_strategies");
    while (st.step()) c.remaining.insert(st.text_or(0));
    return c;
  };
  Cleared cleared = co_await pool.with(std::move(remove_rows));
  auto remove_files = [&] {
    const fs::path folder = memory / "strategies";
    std::error_code ec;
    // symlink_status does not follow links, so a "strategies" entry that is itself a link is left
    // alone, as is a missing folder.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    // Everything goes except the files of strategies that still have a row
    // (another project sharing the folder); links are removed, not followed.
    std::vector<fs::path> doomed;
    // Paths are collected first and removed afterwards, because it is unspecified whether a
    // directory iterator notices entries deleted during the walk.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string stem = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
      // Both forms are tested because an id may itself end in ".md": for the id "x.md" the folder
      // matches by its full name, and the mirror "x.md.md" by its stem.
      if (cleared.remaining.contains(name) || cleared.remaining.contains(stem)) continue;
      doomed.push_back(it->path());
    }
    // The error code is overwritten on each pass, so an entry that cannot be removed does not stop
    // the rest.
    for (const fs::path& p : doomed) fs::remove_all(p, ec);
  };
  co_await run_blocking(std::move(remove_files));
  co_await journal::refresh_project_knowledge(app, std::move(project));
  co_return cleared.count;
}

}  // namespace quenza::trading
