/*
 * Routes two kinds of ingest, an answered chat exchange and a memory file, to functions installed
 * at run time. Each entry point copies its slot under the shared mutex, gives the lock back and
 * awaits the copy, or the built-in failure when the slot is empty. A setter can therefore replace
 * a slot while an earlier ingest still runs.
 */
#include "commands/context_intel.hpp"

#include <mutex>

#include "commands/projects.hpp"
#include "util/error.hpp"

namespace quenza {

namespace {

std::mutex g_mutex;
IngestChatSummaryFn g_chat_summary;
IngestMemoryFileFn g_memory_file;

// Until context intelligence is built, an ingest fails with a plain text; the
// callers only log it.
Task<IngestOutcome> not_available(App& app) {
  if (!active_org_id(app)) throw Error("Sign in to use Context Intelligence");
  throw Error("Context Intelligence is not available in this build");
  // Not reached, but it makes this function a coroutine, so the errors above travel through the
  // task.
  co_return IngestOutcome{};
}

}  // namespace

Task<IngestOutcome> ingest_chat_summary(App& app, std::string project_id,
                                        std::string conversation_id, std::string user_text,
                                        std::string assistant_text) {
  IngestChatSummaryFn fn;
  {
    // Released before the co_await: the coroutine may resume on another thread, which must not
    // unlock this mutex.
    std::lock_guard lock(g_mutex);
    fn = g_chat_summary;
  }
  if (!fn) co_return co_await not_available(app);
  co_return co_await fn(app, std::move(project_id), std::move(conversation_id),
                        std::move(user_text), std::move(assistant_text));
}

Task<IngestOutcome> ingest_memory_file(App& app, std::string project_id, std::string file_name) {
  IngestMemoryFileFn fn;
  {
    std::lock_guard lock(g_mutex);
    fn = g_memory_file;
  }
  if (!fn) co_return co_await not_available(app);
  co_return co_await fn(app, std::move(project_id), std::move(file_name));
}

void set_ingest_chat_summary(IngestChatSummaryFn fn) {
  std::lock_guard lock(g_mutex);
  g_chat_summary = std::move(fn);
}

void set_ingest_memory_file(IngestMemoryFileFn fn) {
  std::lock_guard lock(g_mutex);
  g_memory_file = std::move(fn);
}

}  // namespace quenza
