// The control-plane service over loopback: sign-in at the test cost (scrypt
// 2^10) and the production cost (2^15), latency with one client and
// throughput with several; a room's messages; concurrent presence pings;
// a team's chat under load on each store; request bodies of many keys, read
// by the app's and the service's parsers and by the service over loopback.
#include <benchmark/benchmark.h>

#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "controlplane/http.hpp"
#include "shell/bridge_request.hpp"
#include "support/controlplane_load.hpp"
#include "support/controlplane_process.hpp"
#include "support/many_keys.hpp"

namespace {

using quenza::Json;
using quenza::testing::ControlPlaneProcess;

ControlPlaneProcess& service_with_cost(int log_n) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<ControlPlaneProcess>> services;
  std::lock_guard lock(mutex);
  auto& slot = services[log_n];
  if (!slot) {
    slot = std::make_unique<ControlPlaneProcess>(
        quenza::testing::ControlPlaneOptions{.args = {"--kdf-log-n", std::to_string(log_n)}});
    Json body = {{"email", "bench@example.com"}, {"password", "correct horse"}, {"displayName", "Bench"},
                 {"segment", "smb"}, {"orgName", "Bench"}};
    slot->request("POST", "/auth/signup", body);
  }
  return *slot;
}

void BM_Login(benchmark::State& state) {
  const int log_n = static_cast<int>(state.range(0));
  ControlPlaneProcess& cp = service_with_cost(log_n);
  const Json body = {{"email", "bench@example.com"}, {"password", "correct horse"}};
  for (auto _ : state) {
    auto reply = cp.request("POST", "/auth/login", body);
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fmt::format("scrypt N=2^{} r=8 p=1", log_n));
}
BENCHMARK(BM_Login)->Arg(10)->Arg(15)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string bench_token(ControlPlaneProcess& cp) {
  const Json body = {{"email", "bench@example.com"}, {"password", "correct horse"}};
  return quenza::testing::json_of(cp.request("POST", "/auth/login", body))["token"];
}

void BM_RoomMessages(benchmark::State& state) {
  ControlPlaneProcess& cp = service_with_cost(10);
  static std::string token = bench_token(cp);
  static std::string room = [&] {
    Json channel = {{"name", "Bench"}, {"kind", "channel"}};
    std::string id = quenza::testing::json_of(cp.request("POST", "/collab/rooms", channel, token))["room"]["id"];
    for (int i = 0; i < 1000; ++i) {
      Json message = {{"body", fmt::format("message {} with a little text in it", i)}, {"clientId", std::to_string(i)}};
      cp.request("POST", "/collab/rooms/" + id + "/messages", message, token);
    }
    return id;
  }();
  for (auto _ : state) {
    auto reply = cp.request("GET", "/collab/rooms/" + room + "/messages", std::nullopt, token);
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.size());
  }
  state.SetLabel("1,000 messages stored, newest 500 answered");
}
BENCHMARK(BM_RoomMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PresencePings(benchmark::State& state) {
  ControlPlaneProcess& cp = service_with_cost(10);
  static std::string token = bench_token(cp);
  for (auto _ : state) {
    std::vector<std::future<int>> pings;
    for (int i = 0; i < 100; ++i)
      pings.push_back(std::async(std::launch::async, [&] {
        return cp.raw("POST", "/collab/presence", "{}", {{"Authorization", "Bearer " + token}}).status;
      }));
    for (auto& p : pings)
      if (p.get() != 200) state.SkipWithError("a ping failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel("100 concurrent pings");
}
BENCHMARK(BM_PresencePings)->UseRealTime()->Unit(benchmark::kMillisecond);

// Parse time against body size, 10 KB to 10 MB of small keys ("k00000":0,
// about 11 bytes each), for the two request parsers: the app's body scanner (the
// /ipc envelope around the keys) and the service's JSON body. The service's
// former parser, nlohmann's DOM parse into an ordered object, searched the
// members for every key it added; it runs as the anchor up to 1 MB (at
// 10 MB it would take hours). Args: parser (0 app, 1 service, 2 former),
// body bytes.
void BM_ParseRequestBody(benchmark::State& state) {
  const int parser = static_cast<int>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  const std::size_t keys = bytes / quenza::testing::kManyKeysMemberBytes;
  const std::string object = quenza::testing::many_keys_object(keys, R"("last":0)");
  quenza::cp::Request request;
  const std::string envelope = R"({"cmd":"plugin:bench|ping","args":)" + object + "}";
  if (parser == 1) request.body = object;
  std::size_t members = 0;
  for (auto _ : state) {
    if (parser == 0) {
      auto call = quenza::parse_ipc_body(envelope);
      members = call.args.size();
    } else if (parser == 1) {
      members = request.json_body().size();
    } else {
      members = Json::parse(object).size();
    }
    benchmark::DoNotOptimize(members);
  }
  if (members != keys + 1) state.SkipWithError("wrong member count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(object.size()));
  static const char* const kNames[] = {"app scanner", "service body", "former service parse"};
  state.SetLabel(fmt::format("{}, {} keys", kNames[parser], keys));
}
void parse_sizes(benchmark::internal::Benchmark* b) {
  for (int parser : {0, 1, 2})
    for (std::int64_t kb : {10, 30, 100, 300, 1000, 3000, 10000})
      if (parser < 2 || kb <= 1000) b->Args({parser, kb * 1000});
}
BENCHMARK(BM_ParseRequestBody)->Apply(parse_sizes)->Unit(benchmark::kMillisecond);

// A sign-in whose body holds 95,000 other keys (about 1 MB) before its
// e-mail and password, over loopback: answered once the body is read.
void BM_LoginManyKeys(benchmark::State& state) {
  ControlPlaneProcess& cp = service_with_cost(10);
  const std::string body =
      quenza::testing::many_keys_object(95000, R"("email":"bench@example.com","password":"correct horse")");
  for (auto _ : state) {
    auto reply = cp.raw("POST", "/auth/login", body, {{"Content-Type", "application/json"}});
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
  }
  state.SetLabel(fmt::format("95,000 keys, {} KB, scrypt 2^10", body.size() / 1000));
}
BENCHMARK(BM_LoginManyKeys)->UseRealTime()->Unit(benchmark::kMillisecond);

// 50 members of 5 organisations send 100 messages each into their
// organisation's two channels, each send followed by an unread poll, all at
// once; then every message must be stored once and every unread count right.
// Arg 0: SQLite; 1: PostgreSQL (a private server on loopback). The time is
// that of the concurrent part only.
void BM_CollabLoad(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  for (auto _ : state) {
    std::unique_ptr<ControlPlaneProcess> cp;
    try {
      cp = std::make_unique<ControlPlaneProcess>(quenza::testing::ControlPlaneOptions{
          .test_mode = true,
          .store = postgres ? quenza::testing::CpStore::postgres : quenza::testing::CpStore::sqlite});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    auto result = quenza::testing::run_collab_load(*cp);
    if (!result.faults.empty()) {
      state.SkipWithError(fmt::format("{}", fmt::join(result.faults, "; ")).c_str());
      return;
    }
    state.SetIterationTime(result.seconds);
    state.counters["msgs_per_s"] = result.messages_per_second;
    state.counters["send_p95_ms"] = result.send_p95_ms;
    state.counters["poll_p95_ms"] = result.poll_p95_ms;
    state.SetItemsProcessed(result.messages);
  }
  state.SetLabel(postgres ? "PostgreSQL" : "SQLite");
}
BENCHMARK(BM_CollabLoad)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
