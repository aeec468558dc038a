// Building the three vision request bodies for the largest image accepted
// (8 MiB): time, and the process's peak resident memory.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "providers/providers.hpp"
#include "util/base64.hpp"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_VisionBodies8MiB(benchmark::State& state) {
  std::string image(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + 7);
  for (auto _ : state) {
    std::string b64 = quenza::base64::encode(image);
    std::size_t total = 0;
    total += quenza::provider_bodies::openai_vision("gpt-4o-mini", "image/png", b64, "Describe").size();
    total += quenza::provider_bodies::anthropic_vision("claude-sonnet-4-20250514", "image/png", b64, "Describe").size();
    total += quenza::provider_bodies::google_vision("image/png", b64, "Describe").size();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_VisionBodies8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
