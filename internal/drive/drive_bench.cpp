// Packing and unpacking a drive of 2000 files / 200 MiB, beside GNU tar with
// gzip doing the same to the same folder (run by hand, not by CTest):
//   build/internal/drive/drive_bench --benchmark_min_time=1
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "internal/drive/drive.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::drive {
namespace {

namespace fs = std::filesystem;

// File and byte totals shared by the fixture, the result checks and the throughput figures; GNU
// tar is measured against the same numbers.
constexpr int kFiles = 2000;
constexpr int64_t kBytes = 200LL << 20;

// Text that compresses about as well as source code and documents do.
std::string Words(std::mt19937& rng, size_t n) {
  // Of the 28 entries, indexes 0, 7, 14 and 21 satisfy the % 7 test, so about one word in seven
  // gets a number appended; 0, 11 and 22 satisfy % 11 and end a line.
  static const char* kWords[] = {"drive", "agent", "report", "the", "of", "and", "plan", "step", "function",
                                 "return", "value", "if", "else", "for", "task", "run", "computer", "const",
                                 "std::string", "{", "}", "(", ")", ";", "0x", "1234", "data", "file"};
  std::string s;
  // The last round can overshoot n by at most 16 bytes (an 11-byte word, four digits, a
  // separator), so the extra 32 avoid a reallocation.
  s.reserve(n + 32);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> digit(0, 9999);
  while (s.size() < n) {
    s += kWords[pick(rng)];
    if (pick(rng) % 7 == 0) s += std::to_string(digit(rng));
    s += pick(rng) % 11 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

struct Fixture {
  std::string dir, source, archive, gnuArchive;
  Fixture() {
    char tmpl[] = "/tmp/murvo-drive-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    source = dir + "/drive";
    archive = dir + "/ours.tar.gz";
    gnuArchive = dir + "/gnu.tar.gz";
    // A fixed seed gives each run of the same build the same tree, so timings can be compared
    // between runs.
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; i++) {
      // File 1234 lands in d14/s1/file-1234.txt; the two remainders together spread the files over
      // 60 folders.
      std::string path = source + "/" + fmt::format("d{:02}/s{}/file-{:04}.txt", i % 20, i % 3, i);
      fs::create_directories(fs::path(path).parent_path());
      // Integer division gives 104857 bytes per file, so the tree holds 209714000 bytes, 1200
      // fewer than kBytes.
      std::ofstream(path, std::ios::binary) << Words(rng, static_cast<size_t>(kBytes / kFiles));
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on first use and removed at exit. The benchmarks share it, so an archive written by one
// can be read by a later one.
Fixture& F() {
  static Fixture f;
  return f;
}

class FileWriter : public base::Writer {
 public:
  explicit FileWriter(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~FileWriter() override { ::close(fd_); }
  base::Status Write(std::string_view d) override {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
      if (n <= 0) return base::Fail(base::Error("write failed"));
      d.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

 private:
  int fd_;
};

class FileReader : public base::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::Error("read failed"));
    // Zero at the end of the file is passed on as a successful read of no bytes.
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

void Tar(benchmark::State& state, std::vector<std::string> args) {
  auto r = proc::Run(base::Background(), proc::Command{.Path = "tar", .Args = std::move(args)});
  if (!r.ok()) state.SkipWithError("tar failed");
}

void BM_Pack(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    // Opened anew in each iteration, which truncates the archive of the one before.
    FileWriter w(f.archive);
    if (!Pack(f.source, w)) state.SkipWithError("pack failed");
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(f.archive)) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_GnuTarCzf(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) Tar(state, {"czf", f.gnuArchive, "-C", f.source, "."});
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(f.gnuArchive)) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Unpack(benchmark::State& state) {
  auto& f = F();
  // When a filter leaves BM_Pack out, the archive does not exist yet and is made here, outside the
  // timed loop.
  if (!fs::exists(f.archive)) {
    FileWriter w(f.archive);
    (void)Pack(f.source, w);
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Unpack merges into an existing folder, so the old output goes first, with the clock stopped.
    fs::remove_all(f.dir + "/ours-out");
    state.ResumeTiming();
    FileReader r(f.archive);
    auto res = Unpack(f.dir + "/ours-out", r);
    if (!res.Err || res.Files != kFiles) state.SkipWithError("unpack failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_GnuTarXzf(benchmark::State& state) {
  auto& f = F();
  if (!fs::exists(f.gnuArchive)) Tar(state, {"czf", f.gnuArchive, "-C", f.source, "."});
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.dir + "/gnu-out");
    // tar's -C needs a folder that already exists.
    fs::create_directories(f.dir + "/gnu-out");
    state.ResumeTiming();
    Tar(state, {"xzf", f.gnuArchive, "-C", f.dir + "/gnu-out"});
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// Wall-clock time is what makes the pairs comparable: tar works in a child process, whose CPU time
// would not show up in this one's.
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GnuTarCzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GnuTarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace murvo::drive

BENCHMARK_MAIN();
