#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "intel/context_intel.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/json.hpp"

namespace quenza::testing {

// A command environment signed in to organisation "o1" with a project "p1",
// the events it emits, and a loopback embeddings endpoint whose vector the
// test chooses (used only once a key is set).
class IntelEnv : public KnowledgeEnv {
 public:
  IntelEnv();
  ~IntelEnv();

  void sign_in(const std::string& org = "o1");
  void use_key() { set_setting("openai_api_key", "sk-test"); }
  // Every embeddings reply carries this vector.
  void answer_embedding(std::vector<float> vector);
  FakeHttpServer& openai() { return *m_server; }

  std::vector<std::pair<std::string, Json>> events();

  KnowledgeContext topic(const std::string& name, const std::string& summary = "",
                         std::optional<Embedding> centroid = std::nullopt);
  DbPool pool() { return run_sync(get_pool(app())); }
  // Writes a memory file of project p1.
  void memory_file(const std::string& name, const std::string& content);

 private:
  std::unique_ptr<FakeHttpServer> m_server;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, Json>> m_events;
};

}  // namespace quenza::testing
