// Per-call overhead of the completion client against a loopback fake: one
// call at a time, and 32 at once.
#include <cstdlib>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include "providers/providers.hpp"
#include "fakes/fake_http.hpp"

namespace {

using quenza::testing::FakeAnswer;
using quenza::testing::FakeHttpServer;

// Started before the first call reads the endpoints, so the override holds.
FakeHttpServer& server() {
  static FakeHttpServer* s = [] {
    auto* created = new FakeHttpServer();
    created->on("POST", "/v1/chat/completions",
                FakeAnswer{.body = R"({"choices":[{"message":{"content":"pong"}}]})"});
    setenv("QUENZA_OPENAI_BASE_URL", created->base_url().c_str(), 1);
    return created;
  }();
  return *s;
}

std::future<std::string> start_call() {
  auto& rt = quenza::Runtime::get();
  return boost::asio::co_spawn(rt.io(), quenza::chat_openai("k", "m", "ping", 16), boost::asio::use_future);
}

void BM_SequentialCalls(benchmark::State& state) {
  server();
  quenza::Runtime::get().start_workers();
  for (auto _ : state)
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(start_call().get());
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SequentialCalls)->Unit(benchmark::kMillisecond);

void BM_ConcurrentCalls(benchmark::State& state) {
  server();
  quenza::Runtime::get().start_workers();
  for (auto _ : state) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 32; ++i) calls.push_back(start_call());
    for (auto& c : calls) benchmark::DoNotOptimize(c.get());
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_ConcurrentCalls)->Unit(benchmark::kMillisecond);

}  // namespace
