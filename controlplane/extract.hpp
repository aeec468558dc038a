#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "http.hpp"
#include "service.hpp"

namespace quenza::cp {

// Team knowledge: /collab/jobs/process turns what was said and shared in
// rooms that were not confidential into extracts, contexts and promotions;
// /collab/sync hands them to the app; /collab/promotions/{id}/ack closes a
// promotion.
void add_extract_routes(Router& router, Service& service);

// Trimmed, lower-cased, every run of white space one space: the form in
// which a message and an extract count as saying the same.
std::string normalised_text(std::string_view text);

// {"extractId", "message"} for each extract of the organisation, from a room
// that is not confidential, whose body says the same as `body`.
Json duplicate_notices(Db& db, const std::string& org_id, std::string_view body);

// What one text says worth keeping: a sentence with a decision phrase is a
// "decision", one with a lesson phrase a "lesson".
struct Finding {
  std::string kind;
  std::string sentence;
};
std::vector<Finding> findings_in(std::string_view text);

// The "#tags" of a text, as written, each once (compared without case).
std::vector<std::string> tags_in(std::string_view text);

}  // namespace quenza::cp
