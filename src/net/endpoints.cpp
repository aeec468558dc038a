/*
 * Supplies the base addresses of the outside services, each taken from an environment variable or
 * else a built-in default. The first call to endpoints() reads them all and later calls return the
 * stored set, so a variable changed afterwards has no effect on it.
 */
#include "net/endpoints.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "util/test_seams.hpp"

namespace quenza::net {

namespace {

std::string from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, which std::string must not be built from.
  std::string text = value ? value : "";
  while (!text.empty() && (text.back() == '/' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  // "host// " becomes "host"; a value of only slashes and spaces ends up empty and takes the
  // fallback.
  return text.empty() ? std::string(fallback) : text;
}

Endpoints read_environment() {
  Endpoints e;
  e.openai = from_env("QUENZA_OPENAI_BASE_URL", "https://api.openai.com");
  e.anthropic = from_env("QUENZA_ANTHROPIC_BASE_URL", "https://api.anthropic.com");
  e.google = from_env("QUENZA_GOOGLE_BASE_URL", "https://generativelanguage.googleapis.com");
  e.tavily = from_env("QUENZA_TAVILY_BASE_URL", "https://api.tavily.com");
  e.market = from_env("QUENZA_MARKET_BASE_URL", "https://query1.finance.yahoo.com");
  e.realtime = from_env("QUENZA_REALTIME_URL", "wss://api.openai.com");
  e.download = from_env("QUENZA_DOWNLOAD_URL", "https://quenza.app");
  e.model_hub = from_env("QUENZA_MODEL_HUB_URL", "https://huggingface.co");
  return e;
}

std::mutex g_mutex;
bool g_loaded = false;
Endpoints g_endpoints;

}  // namespace

// Returns a copy made under the lock, so a caller's set stays unchanged if the stored one is
// reloaded.
Endpoints endpoints() {
  std::lock_guard lock(g_mutex);
  if (!g_loaded) {
    g_endpoints = read_environment();
    g_loaded = true;
  }
  return g_endpoints;
}

#ifdef QUENZA_TEST_HOOKS
void reload_endpoints_for_tests() {
  std::lock_guard lock(g_mutex);
  g_endpoints = read_environment();
  g_loaded = true;
}
#endif

}  // namespace quenza::net
