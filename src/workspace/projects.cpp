/*
 * Creates, lists, changes and deletes project rows and turns them into the JSON objects that
 * callers receive. Listing and adding work for the organisation given or, failing that, the active
 * one; the functions that take a project id act on that row alone. Metadata is kept as JSON text
 * in one column, so changing one key means reading, editing and writing back the whole text, which
 * update_project_kb_folder does inside a transaction. Adding a project inserts the row first and
 * only then asks the optional folder hook for its folder.
 */
#include "workspace/projects.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "util/json_depth.hpp"
#include "workspace/hooks.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza {

namespace {

// A column that is missing, NULL or blank becomes JSON null; other text is returned as stored,
// with its outer spaces.
Json text_or_null_if_blank(const sql::Statement& row, std::string_view name) {
  auto v = row.opt_text_named(name);
  if (!v || text::is_blank(*v)) return nullptr;
  return *v;
}

// Text that does not parse comes back as a discarded value, not as an exception, and is shown as
// null like missing metadata.
Json parse_metadata(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  SortedJson parsed = parse_outside_json<SortedJson>(*stored);
  if (parsed.is_discarded()) return nullptr;
  return Json(parsed);
}

// Tests for blankness but does not trim: " a " comes back with its spaces, so a caller that needs
// the bare text trims it itself.
std::optional<std::string> present_not_blank(const std::optional<std::string>& v) {
  if (!v || text::is_blank(*v)) return std::nullopt;
  return v;
}


}  // namespace

NewProject NewProject::from_json(const Json& o) {
  auto opt = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  NewProject p;
  p.name = o.at("name").get<std::string>();
  p.type = o.at("type").get<std::string>();
  p.url = opt("url");
  p.local_path = opt("localPath");
  p.memory_path = opt("memoryPath");
  p.org_id = opt("orgId");
  return p;
}

Json row_to_project(const sql::Statement& row) {
  auto status = row.opt_text_named("status");
  auto type = row.opt_text_named("project_type");
  // kProjectColumns selects the type under the alias project_type; the fallback serves rows whose
  // statement kept the plain column name.
  if (!type) type = row.opt_text_named("type");
  auto analyzed = row.opt_text_named("last_analyzed_at");
  Json p = Json::object();
  p["id"] = row.opt_text_named("id").value_or("");
  p["name"] = row.opt_text_named("name").value_or("");
  p["type"] = type.value_or("");
  p["url"] = text_or_null_if_blank(row, "url");
  p["localPath"] = text_or_null_if_blank(row, "local_path");
  p["memoryPath"] = text_or_null_if_blank(row, "memory_path");
  // Only a missing or empty status becomes "pending"; one made of spaces is passed on as it is.
  p["status"] = status && !status->empty() ? *status : std::string("pending");
  p["lastAnalyzedAt"] = json_or_null(analyzed);
  p["createdAt"] = row.opt_text_named("created_at").value_or("");
  p["metadata"] = parse_metadata(row.opt_text_named("metadata"));
  p["orgId"] = text_or_null_if_blank(row, "org_id");
  return p;
}

Json projects_from_rows(sql::Statement& rows) {
  Json out = Json::array();
  while (rows.step()) out.push_back(row_to_project(rows));
  return out;
}

Task<Json> list_projects(App& app, std::optional<std::string> org_id) {
  DbPool pool = co_await get_pool(app);
  std::optional<std::string> org = present_not_blank(org_id);
  if (!org) org = active_org_id(app);
  // Without any organisation the answer is an empty list, and no row is read or adopted.
  if (!org) co_return Json::array();
  co_return co_await pool.with([&org](sql::Connection& c) {
    // Rows without an organisation are given to the one being listed. This has to precede the
    // SELECT, so that they already appear in this same listing.
    c.prepare("UPDATE projects SET org_id = ?1 WHERE org_id IS NULL OR TRIM(org_id) = ''")
        .bind_all(*org)
        .run();
    auto st = c.prepare(std::string("SELECT ") + std::string(kProjectColumns) +
                        " FROM projects WHERE org_id = ?1 ORDER BY created_at DESC");
    st.bind_all(*org);
    return projects_from_rows(st);
  });
}

Task<Json> add_project(App& app, NewProject project) {
  DbPool pool = co_await get_pool(app);
  // The id and the time are made here, not by the database, so the reply can be built without
  // reading the row back.
  std::string id = uuid_v4();
  std::string created = rfc3339_now();
  std::optional<std::string> org;
  // A given organisation wins and is stored trimmed; a blank one counts as not given and falls
  // back to the active one.
  if (auto given = present_not_blank(project.org_id)) org = std::string(text::trim(*given));
  if (!org) org = active_org_id(app);
  if (!org) throw Error("org_id is required — sign in before creating a workspace");

  co_await pool.with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO projects (id, name, type, url, local_path, memory_path, status, "
         "created_at, org_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8)")
        .bind_all(id, project.name, project.type, present_not_blank(project.url),
                  present_not_blank(project.local_path), present_not_blank(project.memory_path),
                  created, *org)
        .run();
  });

  Json metadata = nullptr;
  auto ensure_kb_folder = app.hooks<WorkspaceHooks>().ensure_project_kb_folder.get();
  // The project exists either way; the folder can be recorded later.
  auto logger = log::get("quenza_lib::commands");
  if (ensure_kb_folder) {
    // The hook gets the id of a row that is already stored. If it fails, metadata stays null in
    // the reply and the call still succeeds.
    auto ensuring = ensure_kb_folder(app, id);
    std::string what = fmt::format("kb folder for {} not ensured", id);
    std::optional<std::string> folder = co_await best_effort(logger, std::move(what), std::move(ensuring));
    if (folder) metadata = Json{{"kbFolderPath", *folder}};
  } else {
    logger->debug("kb folder for {} not ensured: Company knowledge repository is not available in this build", id);
  }

  Json p = Json::object();
  p["id"] = id;
  p["name"] = project.name;
  p["type"] = project.type;
  p["url"] = json_or_null(project.url);
  p["localPath"] = json_or_null(project.local_path);
  p["memoryPath"] = json_or_null(project.memory_path);
  p["status"] = "pending";
  p["lastAnalyzedAt"] = nullptr;
  p["createdAt"] = created;
  p["metadata"] = std::move(metadata);
  p["orgId"] = *org;
  co_return p;
}

Task<void> delete_project(App& app, std::string id) {
  DbPool pool = co_await get_pool(app);
  co_await pool.with([&id](sql::Connection& c) {
    c.prepare("DELETE FROM projects WHERE id = ?1").bind_all(id).run();
  });
}

Task<void> update_project_status(App& app, std::string id, std::string status) {
  DbPool pool = co_await get_pool(app);
  co_await pool.with([&id, &status](sql::Connection& c) {
    // The status is stored as given, without a check against known values.
    c.prepare("UPDATE projects SET status = ?1 WHERE id = ?2").bind_all(status, id).run();
  });
}

Task<void> update_project_kb_folder(App& app, std::string project_id,
                                    std::optional<std::string> folder) {
  DbPool pool = co_await get_pool(app);
  // Stays empty for a missing or blank folder, which below means removing the key; the path check
  // applies only to a folder that is to be set.
  std::optional<std::string> trimmed;
  if (auto given = present_not_blank(folder)) trimmed = std::string(text::trim(*given));
  // The folder is used later as a path inside the organisation's clone.
  if (trimmed && !is_relative_kb_folder(*trimmed))
    throw Error("Invalid knowledge folder: use a relative folder inside the knowledge repository");
  co_await pool.with([&project_id, &trimmed](sql::Connection& c) {
    // One immediate transaction, so that concurrent writers of the same
    // project's metadata cannot overwrite each other's keys.
    c.transaction(
        [&] {
          auto read = c.prepare("SELECT metadata FROM projects WHERE id = ?1 LIMIT 1");
          read.bind_all(project_id);
          // The starting value for a project whose metadata is NULL or does not parse: the key is
          // then set in a fresh object.
          SortedJson value = SortedJson::object();
          if (read.step())
            if (auto stored = read.get_text(0)) {
              SortedJson parsed = parse_outside_json<SortedJson>(*stored);
              if (!parsed.is_discarded()) value = std::move(parsed);
            }
          if (trimmed) {
            // A stored JSON null is treated like an empty object, but an array or a number is
            // refused before the UPDATE, so it stays as it was. With {"a":1} stored and the folder
            // "docs", the result is {"a":1,"kbFolderPath":"docs"}.
            if (value.is_null()) value = SortedJson::object();
            if (!value.is_object())
              throw Error("Project metadata is not a JSON object; the knowledge folder was not saved");
            value["kbFolderPath"] = *trimmed;
          } else if (value.is_object()) {
            // Erasing a key that is not there changes nothing, and metadata that is not an object
            // has no key to remove.
            value.erase("kbFolderPath");
          }
          c.prepare("UPDATE projects SET metadata = ?1 WHERE id = ?2")
              .bind_all(dump_json(value), project_id)
              .run();
        },
        true);
  });
}

std::string org_path_segment(std::string_view org_id) {
  std::string out;
  out.reserve(org_id.size());
  for (std::size_t pos = 0; pos < org_id.size();) {
    // next_char moves pos past a whole character, which is why the loop has no step of its own and
    // a two-byte letter gives one '_'. The mapping is not reversible: "a.b" and "a_b" both become
    // "a_b".
    char32_t c = text::next_char(org_id, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace quenza
