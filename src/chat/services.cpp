#include "chat/services.hpp"

#include "shell/app.hpp"

namespace quenza {

Task<std::string> build_living_context_pack(App& app, std::string question, std::size_t limit) {
  auto fn = app.hooks<ChatServices>().build_living_context_pack.get();
  if (!fn) co_return std::string();
  try {
    co_return co_await fn(app, std::move(question), limit);
  } catch (const std::exception&) {
    co_return std::string();
  }
}

Task<void> record_citation_usage(App& app, std::string project_id, std::vector<RagCitation> citations) {
  auto fn = app.hooks<ChatServices>().record_citation_usage.get();
  if (!fn) co_return;
  try {
    co_await fn(app, std::move(project_id), std::move(citations));
  } catch (const std::exception&) {
  }
}

void set_build_living_context_pack(App& app,
                                   std::function<Task<std::string>(App&, std::string, std::size_t)> fn) {
  app.hooks<ChatServices>().build_living_context_pack.install(std::move(fn));
}

void set_record_citation_usage(App& app,
                               std::function<Task<void>(App&, std::string, std::vector<RagCitation>)> fn) {
  app.hooks<ChatServices>().record_citation_usage.install(std::move(fn));
}

}  // namespace quenza
