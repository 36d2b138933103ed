// Reading a 300-page text PDF through the extraction child, beside pdftotext
// reading the same file, in one run:
//   build/internal/extract/extract_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/extract/extract.hpp"
#include "pkg/proc/proc.hpp"

namespace {

std::string dir, pdf, data;

void BM_ReadThroughChild(benchmark::State& state) {
  for (auto _ : state) {
    auto r = murvo::extract::Read(murvo::base::Background(), "long.pdf", "application/pdf", data);
    if (!r || r->Text.size() < 10000) state.SkipWithError("no text");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadThroughChild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftotext(benchmark::State& state) {
  for (auto _ : state) {
    auto r = murvo::proc::Run(murvo::base::Background(), murvo::proc::Command{"pdftotext", {pdf, "-"}});
    if (!r.ok() || r.Stdout.size() < 10000) state.SkipWithError("pdftotext failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto code = murvo::extract::RunChild(argc, argv)) return *code;
  char tmpl[] = "/tmp/murvo-extract-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  dir = tmpl;
  auto made = murvo::proc::Run(murvo::base::Background(),
                               murvo::proc::Command{"python3", {std::string(MURVO_SOURCE_DIR) +
                                                                    "/internal/extract/testdata/make_fixtures.py",
                                                                dir}});
  if (!made.ok()) return 1;
  pdf = dir + "/long.pdf";
  std::ifstream in(pdf, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  data = ss.str();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(dir);
  return 0;
}
