// Choosing and ordering the dive roots of a question, on a real SQLite file
// and real temporary folders.
#include <gtest/gtest.h>

#include "sources/deep_dive.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using namespace quenza::sources;
using quenza::testing::CommandEnv;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

using Labels = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so rows in the database and folders on disk start
// afresh. Rows and folders are made by separate helpers, which lets a test have a row whose folder
// is missing, or a working copy that no row mentions.
class DiveRoots : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    fs::path p = tmp / name;
    fs::create_directories(p);
    return p;
  }
  // Writes no database row: the folder projects/<id>/repo under the app data directory is enough
  // to give the project a second root. That root shows up as "cloned-repo" for the project being
  // asked about and as "project-repo:<name>" for another one.
  fs::path working_copy(const std::string& id) {
    fs::path p = env.home().app_data_dir() / "projects" / id / "repo";
    fs::create_directories(p);
    return p;
  }
  void project(const std::string& id, const std::string& name, std::optional<std::string> local_path,
               std::optional<std::string> org, const std::string& type = "git_local") {
    auto st = env.db().prepare("INSERT INTO projects (id, name, type, local_path, org_id) VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind_all(id, name, type, local_path, org);
    st.run();
  }
  // Keeps the order in which the roots come back, so comparing the returned list checks the
  // ranking as well as the choice.
  Labels labels(const std::string& question, const DiveAliasTable& aliases = {}, const std::string& id = "own") {
    Labels out;
    for (const DiveRoot& r : run_sync(resolve_dive_roots(env.app(), id, question, aliases))) out.push_back(r.label);
    return out;
  }

  CommandEnv env;
  TempDir tmp;
};

// Two projects must stay out of the first answer: "Billing Tools" shares just the word billing
// with the question, and "Billing Service KB" shares two words but has the type kb. The second
// question writes ledger_sync in lower case with its underscore, and still matches Ledger_Sync
// ahead of the project's own trees.
TEST_F(DiveRoots, NameMatchesOutrankOwnTrees) {
  project("own", "Own", folder("own").string(), "org1");
  working_copy("own");
  project("bill", "Billing Service", folder("billing").string(), "org1");
  working_copy("bill");
  project("ledger", "Ledger_Sync", folder("ledger").string(), "org1");
  project("single", "Billing Tools", folder("tools").string(), "org1");
  project("kb", "Billing Service KB", folder("kb").string(), "org1", "kb");
  EXPECT_EQ(labels("how does billing service retry payments"),
            (Labels{"project:Billing Service", "project-repo:Billing Service", "active", "cloned-repo"}));
  EXPECT_EQ(labels("what does ledger_sync do"),
            (Labels{"project:Ledger_Sync", "active", "cloned-repo"}));
}

TEST_F(DiveRoots, TiesGoByLabel) {
  project("own", "Own", folder("own").string(), "org1");
  working_copy("own");
  // Two token hits without the whole name (20) and a secondary fragment (15).
  DiveAliasTable aliases;
  // The expected order is plainly alphabetical: active, cloned-repo, project:Alpha Beta. A clearly
  // higher score would put the named project first, as in the test above.
  aliases.secondary_name_fragments = {"alpha"};
  project("ab", "Alpha Beta", folder("ab").string(), "org1");
  EXPECT_EQ(labels("beta then alpha", aliases), (Labels{"active", "cloned-repo", "project:Alpha Beta"}));
  // A single token hit is no match.
  EXPECT_EQ(labels("alpha only", aliases), (Labels{"active", "cloned-repo"}));
}

// The project asked about has no local path and no working copy, so a root in the results can come
// only from Payments Core. Each of the three symbols in the question is the base name of one file
// there, at different depths.
TEST_F(DiveRoots, SymbolProbe) {
  project("own", "Own", std::nullopt, "org1");
  fs::path pay = folder("pay");
  write_file(pay / "src" / "OrderService.java", "x");
  write_file(pay / "src" / "InvoiceMapper.java", "x");
  write_file(pay / "PaymentGateway.kt", "x");
  project("pay", "Payments Core", pay.string(), "org1");
  DiveAliasTable aliases;
  // The word is found in the folder path, which ends in /pay, and not in the name "Payments Core".
  aliases.probe_path_words = {"/pay"};
  // No name match: only the probe word lets the probe run.
  auto roots = run_sync(resolve_dive_roots(env.app(), "own", "OrderService, InvoiceMapper and PaymentGateway", aliases));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].label, "project:Payments Core");
  // Without the probe word nothing matches and the fallback lists the folder.
  EXPECT_EQ(labels("OrderService, InvoiceMapper and PaymentGateway"), Labels{});
  // The fallback depends on an active organisation: the same question gave an empty list just
  // before this call. The label now starts with scan: and not project:, so the two ways of finding
  // one folder can be told apart.
  env.set_org(ActiveOrg{"org1", "it", "u", "admin"});
  EXPECT_EQ(labels("OrderService, InvoiceMapper and PaymentGateway"), Labels{"scan:Payments Core"});
}

TEST_F(DiveRoots, AliasTrigger) {
  project("own", "Own", std::nullopt, "org1");
  project("legacy", "Old Stack", folder("mono-legacy").string(), "org1");
  DiveAliasTable aliases;
  aliases.trigger_phrases = {"old system"};
  aliases.alias_path_fragments = {"mono-legacy"};
  // Both halves are needed: the phrase in the question and the fragment in the project's path. The
  // next question keeps the word system but loses the phrase, so the folder is left out although
  // its path still fits. The single shared word old would not be a match by name.
  EXPECT_EQ(labels("where is it in the old system", aliases), Labels{"project:Old Stack"});
  EXPECT_EQ(labels("where is it in the new system", aliases), Labels{});
}

TEST_F(DiveRoots, FallbackAndLimits) {
  env.set_org(ActiveOrg{"org1", "it", "u", "admin"});
  project("own", "Own", (tmp / "missing").string(), std::nullopt);
  for (int i = 0; i < 14; ++i) {
    std::string name = "p" + std::to_string(i);
    // p0 points to a folder that is not created, so 13 of the 14 rows can be used. The fallback
    // keeps four of them.
    project(name, name, i == 0 ? (tmp / "gone").string() : folder(name).string(), "org1");
  }
  project("kbp", "kbp", folder("kbp").string(), "org1", "kb");
  Labels got = labels("nothing in common");
  ASSERT_EQ(got.size(), 4u);
  // The prefix test also rules out the kb project, whose label would be scan:kbp and so does not
  // start with scan:p.
  for (const std::string& l : got) EXPECT_TRUE(l.starts_with("scan:p") && l != "scan:p0") << l;

  // Eight matching candidates keep the best six.
  for (int i = 0; i < 8; ++i) {
    std::string name = "alpha beta " + std::to_string(i);
    project("m" + std::to_string(i), name, folder("m" + std::to_string(i)).string(), "org1");
  }
  EXPECT_EQ(labels("alpha beta").size(), 6u);
}

TEST_F(DiveRoots, NoOrganisationAndUnsafeIds) {
  // The spaces are part of the stored path and are not trimmed, so the path names no existing
  // folder and gives no active root. With no organisation on this project, "Other" in org1 is not
  // considered even though the question contains its name.
  project("own", "Own", "  " + folder("own").string() + "  ", std::nullopt);
  working_copy("own");
  project("other", "Other", folder("other").string(), "org1");
  EXPECT_EQ(labels("other things"), Labels{"cloned-repo"});
  fs::create_directories(env.home().app_data_dir() / "x" / "repo");
  EXPECT_EQ(labels("other things", {}, "../../x"), Labels{});
}

}  // namespace
