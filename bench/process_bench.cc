// Cost of starting one short-lived child through RunProcess: /bin/true run to its end, with the given
// number of MiB of touched heap held by this process meanwhile (creating the child must not grow with
// the caller's resident size). Wall-clock time, as the caller waits for the child.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "internal/base/process.h"

namespace {

using vexa::base::Context;
using vexa::base::ProcessSpec;
using vexa::base::RunProcess;

void BM_RunTrue(benchmark::State& state) {
  const size_t held = static_cast<size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> heap(new char[held + 1]);
  std::memset(heap.get(), 0x5a, held + 1);  // touch every page so that it is resident
  benchmark::DoNotOptimize(heap.get());

  ProcessSpec spec;
  spec.executable = "/bin/true";
  spec.argv = {"true"};
  spec.env = {"PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    auto r = RunProcess(Context(), spec);
    if (!r || !r->Succeeded()) {
      state.SkipWithError("/bin/true did not succeed");
      break;
    }
  }
  benchmark::ClobberMemory();
}
BENCHMARK(BM_RunTrue)->Arg(0)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
