#include "chat/agent.hpp"

#include <cerrno>
#include <system_error>

#include "chat/agent_links.hpp"
#include "chat/services.hpp"
#include "db/pool.hpp"
#include "knowledge/internal.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza {

Json AgentStep::to_json() const {
  Json out = Json::object();
  out["step"] = step;
  out["message"] = message;
  out["progress"] = progress;
  out["total"] = total;
  return out;
}

Json AgentProjectEvent::to_json() const {
  Json out = Json::object();
  out["projectId"] = project_id;
  out["projectName"] = project_name;
  return out;
}

void emit_step(const App& app, const std::string& conversation_id, const std::string& step,
               std::uint32_t progress, std::uint32_t total, const std::string& message) {
  AgentStep payload{step, message, progress, total};
  app.emit("agent-step-" + conversation_id, payload.to_json());
}

Task<void> ingest_confluence_page(App& app, std::string project_id, std::string link) {
  std::string fetched_link = link;
  std::string page = co_await services::fetch_confluence_content(app, std::move(fetched_link));
  std::string project = project_id;
  std::filesystem::path dir = co_await get_project_memory_dir(app, std::move(project));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(os_error_text(ec));

  std::string slug = slug_from_confluence_url(link);
  std::string name = slug;
  std::replace(name.begin(), name.end(), ' ', '-');
  name = "confluence-" + text::to_lower(name) + ".md";
  // A NUL would cut the name short at the system call.
  if (name.find('\0') != std::string::npos) throw Error(os_error_text(std::error_code(EINVAL, std::system_category())));
  std::string content = "# Confluence: " + slug + "\n\nSource: " + link + "\n\n" + page;
  std::filesystem::path file = dir / name;
  if (int err = knowledge_detail::replace_file_contents(file, content))
    throw Error(os_error_text(std::error_code(err, std::system_category())));

  DbPool pool = co_await get_pool(app);
  std::string path_text = text::to_valid_utf8(file.string());
  std::int64_t words = count_words(content);
  auto record = [project_id, name, path_text, words](sql::Connection& c) -> std::optional<std::string> {
    try {
      auto count = c.prepare("SELECT COUNT(*) FROM knowledge_files WHERE project_id = ?1 AND filename = ?2");
      count.bind_all(project_id, name);
      if (count.step() && count.get_int(0).value_or(0) > 0) return std::nullopt;
    } catch (const std::exception&) {
      // An unreadable count is no row: the insert decides.
    }
    try {
      auto insert = c.prepare(
          "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      insert.bind_all(uuid_v4(), project_id, name, path_text, words, rfc3339_now());
      insert.run();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  std::optional<std::string> failed = co_await pool.with(std::move(record));
  // The file is written and the next listing registers it: only noted.
  if (failed)
    log::get("quenza_lib::commands::agent")
        ->warn("Confluence page {} not recorded for project {}: {}", name, project_id, *failed);
}

// Not built yet: listed for the contract table, answered as unknown.
CommandList agent_commands() {
  return {
      {"run_agent_task",
       {arg::text("conversationId"), arg::opt_text("projectId"), arg::text("prompt")},
       nullptr},
  };
}

}  // namespace quenza
