#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.hpp"

namespace quenza {

class App;
namespace sql {
class Connection;
}

// The names recorded for the project within the last hour (age in whole
// seconds at most 3600), newest first; older entries stay stored.
std::vector<std::string> recent_import_paths(App& app, const std::string& project_id);

// The files that count as just added: the recent names when there are any,
// else the stored paths of the project's five most recently indexed memory
// and company-knowledge files (newest first, one per base name): `latest`
// when they were read already (with a ranking index's rows), else read now.
// Empty when the database cannot be read; never fails.
Task<std::vector<std::string>> recent_or_latest_paths(App& app, std::string project_id,
                                                     const std::vector<std::string>* latest = nullptr);

// The stored half of `recent_or_latest_paths`: the paths of the project's
// five most recently indexed memory and company-knowledge files, newest
// first, one per base name. Throws the database's error.
std::vector<std::string> latest_indexed_paths(sql::Connection& db, const std::string& project_id);

// True when the question refers back to a just-added item ("what's this?",
// "explain the pdf", "give me the exact json"): its words (not substrings)
// point at an item and name no content of their own, so a question that
// quotes a phrase or names a topic is about that, never about the newest
// files.
bool is_referential_followup(std::string_view text);

// The clock of the recent imports: the steady clock, moved forward in tests.
std::chrono::steady_clock::time_point recent_imports_now();

}  // namespace quenza
