// A journal edit and a strategy save killed while their vision calls wait:
// the running binary is killed, the saved entry and strategy keep their
// files, rows and mirrors byte for byte, and the next start removes the
// copies the killed saves made.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "db/sqlite.hpp"
#include "fakes/fake_http.hpp"
#include "support/app_process.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using namespace quenza::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVision = "/v1beta/models/gemini-2.0-flash:generateContent";

std::string png(const std::string& tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + tail; }

Json ok(const AppProcess& app, const std::string& cmd, const Json& args) {
  Json reply = app.post_ipc(cmd, args);
  EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
  return reply["ok"];
}

// The saved state the killed saves must leave: every file's bytes and the
// rows, read from the app's own database file.
struct Saved {
  std::map<fs::path, std::string> files;
  std::vector<std::string> rows;
  bool operator==(const Saved&) const = default;
};

std::vector<std::string> rows_of(const fs::path& data_dir) {
  auto db = sql::Connection::open(data_dir / "quenza.db", {.create = false, .read_only = true});
  std::vector<std::string> out;
  for (const char* query : {"SELECT id || media_paths_json || media_slots_json || updated_at FROM journal_entries",
                            "SELECT id || samples_json || updated_at FROM practice_strategies"}) {
    auto st = db.prepare(query);
    while (st.step()) out.push_back(st.get_text(0).value_or(""));
  }
  return out;
}

Saved saved_state(const fs::path& data_dir, const std::vector<fs::path>& files) {
  Saved s;
  for (const fs::path& f : files) s.files[f] = read_file(f);
  s.rows = rows_of(data_dir);
  return s;
}

std::set<fs::path> files_under(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out.insert(entry.path());
  return out;
}

}  // namespace

TEST(JournalKill, SavesKilledDuringTheirVisionCallsLeaveTheSavedFiles) {
  FakeHttpServer vision;
  Json digest{{"candidates", {{{"content", {{"parts", {{{"text", "Chart digest"}}}}}}}}}};
  vision.on("POST", kVision, FakeAnswer{.body = digest.dump()});
  TempDir home;
  write_file(home / "shots" / "a.png", png("picture A"));
  write_file(home / "shots" / "b.png", png("picture B"));
  AppOptions options{.env = {"QUENZA_GOOGLE_BASE_URL=" + vision.base_url()}, .home = home.path()};

  fs::path memory;
  Saved before;
  std::set<fs::path> saved_files;
  {
    AppProcess app(options);
    ok(app, "set_active_org", {{"orgId", "org1"}, {"segment", "it"}});
    ok(app, "save_setting", {{"key", "google_api_key"}, {"value", "g-key"}});
    std::string project = ok(app, "add_project", {{"project", {{"name", "J"}, {"type", "local"}}}})["id"];
    Json entry = ok(app, "create_journal_entry",
                    {{"input", {{"projectId", project}, {"title", "T"}, {"entryDate", "2025-03-07"},
                                {"mediaPaths", {(home / "shots" / "a.png").string()}}}}});
    Json sample{{"id", "s1"}, {"wayId", "w"}, {"role", "entry"}, {"label", "Entry"}, {"path", (home / "shots" / "a.png").string()}};
    Json strategy = ok(app, "upsert_practice_strategy",
                       {{"input", {{"projectId", project}, {"id", "k"}, {"name", "S"}, {"rules", "Buy the dip."},
                                   {"samples", Json::array({sample})}}}});
    ASSERT_EQ(vision.request_count(), 2u);
    const fs::path knowledge = entry["knowledgePath"].get<std::string>();
    memory = knowledge.parent_path().parent_path().parent_path().parent_path();
    saved_files = files_under(memory / "journal");
    for (const fs::path& f : files_under(memory / "strategies")) saved_files.insert(f);
    before = saved_state(app.data_dir(), {saved_files.begin(), saved_files.end()});
    ASSERT_EQ(before.files.at(entry["mediaPaths"][0].get<std::string>()), png("picture A"));
    ASSERT_EQ(before.files.at(strategy["samples"][0]["path"].get<std::string>()), png("picture A"));

    // Both saves copy B, then wait for vision, which never answers.
    vision.on("POST", kVision, FakeAnswer{.never_answer = true});
    sample["path"] = (home / "shots" / "b.png").string();
    // Each call stays unanswered: the app is killed first.
    auto unanswered = [&app](const Json& call) {
      return std::thread([&app, body = call.dump()] {
        try {
          (void)app.client().http_request("POST", "/ipc",
                                          {{"X-Quenza-Token", app.token()}, {"Content-Type", "application/json"}}, body);
        } catch (const std::exception&) {
        }
      });
    };
    std::thread edit = unanswered(
        {{"cmd", "update_journal_entry"}, {"args", {{"input", {{"entryId", entry["id"]}, {"mediaPaths", {sample["path"]}}}}}}});
    std::thread save = unanswered({{"cmd", "upsert_practice_strategy"},
                                   {"args", {{"input", {{"projectId", project}, {"id", "k"}, {"name", "S"},
                                                        {"rules", "Buy the dip."}, {"samples", Json::array({sample})}}}}}});
    ASSERT_TRUE(vision.wait_for_requests(4, std::chrono::seconds(60)));
    app.stop();
    edit.join();
    save.join();
  }

  // The killed saves' copies of B lie beside the saved files, which are as
  // they were, as are the rows.
  std::set<fs::path> after = files_under(memory / "journal");
  for (const fs::path& f : files_under(memory / "strategies")) after.insert(f);
  std::vector<fs::path> made;
  for (const fs::path& f : after)
    if (!saved_files.contains(f)) made.push_back(f);
  ASSERT_EQ(made.size(), 2u);
  for (const fs::path& f : made) EXPECT_EQ(read_file(f), png("picture B")) << f;
  const fs::path data_dir = home / "data" / "com.velmora.quenza";
  EXPECT_EQ(saved_state(data_dir, {saved_files.begin(), saved_files.end()}), before);

  // The next start removes them before it serves a command.
  AppProcess again(options);
  for (const fs::path& f : made) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(saved_state(again.data_dir(), {saved_files.begin(), saved_files.end()}), before);
}
