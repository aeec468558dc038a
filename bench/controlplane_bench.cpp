// Sign-in cost of the control-plane service over loopback, at the test cost
// (scrypt 2^10) and the production cost (2^15): latency with one client,
// throughput with several.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "support/controlplane_process.hpp"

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

}  // namespace

BENCHMARK_MAIN();
