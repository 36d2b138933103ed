// Reading a 300-page and a 1000-page text PDF through the extraction child,
// beside pdftotext reading the same file, interleaved in one run:
//   build/internal/extract/extract_bench --benchmark_repetitions=3
//     --benchmark_enable_random_interleaving=true
// Beside them, the same decoding in this process (what the child's own
// start-up adds is the difference) and, with MURVO_SERVER_BIN set to the
// server's binary, the child being that binary (as in the server) instead of
// this one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/extract/extract.hpp"
#include "pkg/base/context.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace {

std::string dir;
const char* kFiles[] = {"long.pdf", "longer.pdf"};  // 300 and 1000 pages
std::string data[2];

std::string path(int i) { return dir + "/" + kFiles[i]; }

void readThrough(benchmark::State& state, const std::string& program) {
  int i = static_cast<int>(state.range(0));
  murvo::extract::Configure(murvo::extract::ChildOptions{.Program = program});
  // A change of program starts its fork server: once, outside the timing.
  (void)murvo::extract::Read(murvo::base::Background(), kFiles[0], "application/pdf", data[0]);
  for (auto _ : state) {
    auto r = murvo::extract::Read(murvo::base::Background(), kFiles[i], "application/pdf", data[i]);
    if (!r || r->Text.size() < 10000) state.SkipWithError("no text");
    benchmark::DoNotOptimize(r);
  }
  murvo::extract::Configure(murvo::extract::ChildOptions{});
}

void BM_ReadThroughChild(benchmark::State& state) { readThrough(state, "/proc/self/exe"); }
BENCHMARK(BM_ReadThroughChild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadThroughServerChild(benchmark::State& state) {
  const char* server = std::getenv("MURVO_SERVER_BIN");
  if (!server || !*server) {
    state.SkipWithError("MURVO_SERVER_BIN not set");
    for (auto _ : state) {
    }
    return;
  }
  readThrough(state, server);
}
BENCHMARK(BM_ReadThroughServerChild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeInProcess(benchmark::State& state) {
  int i = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = murvo::extract::detail::PDFText(data[i]);
    if (!r || r->size() < 10000) state.SkipWithError("no text");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftotext(benchmark::State& state) {
  std::string file = path(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = murvo::proc::Run(murvo::base::Background(), murvo::proc::Command{"pdftotext", {file, "-"}});
    if (!r.ok() || r.Stdout.size() < 10000) state.SkipWithError("pdftotext failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Pdftotext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto code = murvo::extract::RunChild(argc, argv)) return *code;
  char tmpl[] = "/tmp/murvo-extract-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  dir = tmpl;
  auto made = murvo::proc::Run(
      murvo::base::Background(),
      murvo::proc::Command{"python3", {murvo::testpaths::Source("internal/extract/testdata/make_fixtures.py"), dir}});
  if (!made.ok()) return 1;
  for (int i = 0; i < 2; i++) {
    std::ifstream in(path(i), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    data[i] = ss.str();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(dir);
  return 0;
}
