// The command bridge on loopback: round trips of a trivial call, reading a
// 56 MB Base64 argument and a body of 100,000 keys, and serving the embedded
// page and largest script.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_server.hpp"
#include "support/app_process.hpp"
#include "support/asset_pack.hpp"
#include "support/many_keys.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

using testing::HeaderList;
using testing::HttpConnection;

// One server for the whole run, answering two plug-in names without any
// work of their own, so the figures are the transport's.
struct Fixture {
  Fixture() {
    Runtime::get().start_workers();
    server.set_plugin_handler(
        [](const std::string&, const std::string& cmd, const Json& args) -> Task<CallOutcome> {
          CallOutcome outcome;
          outcome.ok = true;
          if (cmd == "plugin:bench|size") outcome.value = args.at("data").get_ref<const std::string&>().size();
          co_return outcome;
        });
    server.bind();
    server.start();
    auth = {{"X-Quenza-Token", server.secret()}, {"Content-Type", "application/json"}};
  }
  testing::TempHome home;
  App app;
  // The table the app compiles in, read from this build's generator output.
  std::unique_ptr<testing::GeneratedAssets> page = testing::load_generated_assets(QUENZA_GENERATED_DIR);
  BridgeServer server{app, options()};

  BridgeOptions options() {
    BridgeOptions o;
    o.assets = &page->table;
    return o;
  }
  HeaderList auth;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_IpcRoundTrip(benchmark::State& state) {
  Fixture& f = fixture();
  HttpConnection connection(f.server.port());
  const std::string body = R"({"cmd": "plugin:bench|ping", "args": {}})";
  std::vector<double> micros;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto reply = connection.request("POST", "/ipc", f.auth, body);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    if (reply.status != 200) state.SkipWithError("call failed");
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_IpcRoundTrip)->Threads(1)->Threads(32)->UseRealTime();

void BM_ReadLargeBase64Argument(benchmark::State& state) {
  Fixture& f = fixture();
  HttpConnection connection(f.server.port());
  // 56 MB of Base64: a 40 MiB upload.
  std::string data(56u * 1000 * 1000, 'Q');
  std::string body = dump_json(Json{{"cmd", "plugin:bench|size"}, {"args", {{"data", data}}}});
  for (auto _ : state) {
    auto reply = connection.request("POST", "/ipc", f.auth, body);
    if (reply.status != 200) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ReadLargeBase64Argument)->Unit(benchmark::kMillisecond)->UseRealTime();

// A body of many keys through the bridge (the plug-in answers at once): the
// parse was quadratic in the number of keys. Arg: keys (11 bytes each).
void BM_IpcManyKeys(benchmark::State& state) {
  Fixture& f = fixture();
  HttpConnection connection(f.server.port());
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string body = R"({"cmd":"plugin:bench|ping","args":)" + testing::many_keys_object(keys, R"("last":0)") + "}";
  for (auto _ : state) {
    auto reply = connection.request("POST", "/ipc", f.auth, body);
    if (reply.status != 200) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.SetLabel(fmt::format("{} keys, {} KB", keys, body.size() / 1000));
}
BENCHMARK(BM_IpcManyKeys)->Arg(95000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

const AssetEntry* largest_script() {
  const AssetEntry* best = nullptr;
  const AssetTable& table = fixture().page->table;
  for (const AssetEntry& e : table.entries)
    if (e.path.ends_with(".js") && (!best || table.blobs[e.blob].original_size > table.blobs[best->blob].original_size))
      best = &e;
  return best;
}

// range(0): 0 the page, 1 the largest script; range(1): 1 when the client
// accepts br (the stored bytes pass through), 0 when they are decoded.
void BM_ServeEmbedded(benchmark::State& state) {
  Fixture& f = fixture();
  std::string target = "/index.html";
  if (state.range(0) == 1) {
    const AssetEntry* script = largest_script();
    if (!script) {
      state.SkipWithError("no script embedded");
      return;
    }
    target = std::string(script->path);
  }
  HeaderList headers = {{"X-Quenza-Token", f.server.secret()}};
  if (state.range(1) == 1) headers.emplace_back("Accept-Encoding", "br");
  HttpConnection connection(f.server.port());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = connection.request("GET", target, headers);
    if (reply.status != 200) state.SkipWithError("request failed");
    bytes += reply.body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServeEmbedded)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

}  // namespace
}  // namespace quenza
