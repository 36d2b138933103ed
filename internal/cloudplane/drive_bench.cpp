// Times the link's drive transfers against a running worker: `Submit` of a
// run with a large drive and the final sync of that drive, each beside the
// plain tools doing the same transfer (tar and curl), in one run, rounds
// interleaved. Started by scripts/bench/cloud-drive.sh, which brings up the
// worker and the token.
//
//   murvo-cloud-drive-bench WORKER_URL TOKEN ORG USER WORKDIR [rounds=3] [files=2000] [mib=200]
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/cloudplane/cloud.hpp"
#include "internal/creds/credentials.hpp"
#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"

namespace {

using namespace murvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> memoryKiB() {
  // Each field stays 0 if its line isn't found, as when the status file can't be opened.
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    // Both keys are six characters long, and stol skips the padding and stops at the unit, so
    // "VmRSS:    5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// Measured on the steady clock, so a change of the system time during a transfer can't skew a
// round.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // system() gives a wait status, not an exit code, so it has to be unpacked. A shell that was
  // ended by a signal or couldn't be started counts as 1, a failure like the others.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

// Makes one shell word of any path, header or URL. Inside single quotes only the quote itself is
// special, so it closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Files of incompressible bytes in a few folders, as a working drive has.
void fill(const std::string& root, int files, int64_t bytes) {
  // The fixed seed gives the same bytes on every start, so results of separate runs compare.
  std::mt19937_64 rng(42);
  // Whole bytes only, the remainder is dropped: 200 MiB over 2000 files is 209715200 / 2000 =
  // 104857 bytes each.
  const int64_t each = bytes / files;
  std::string buf(static_cast<size_t>(each), '\0');
  for (int i = 0; i < files; i++) {
    fs::path p = fs::path(root) / ("dir-" + std::to_string(i % 20)) / ("file-" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    // Fills whole 8-byte words. A tail shorter than that stays zero, one byte for a size of
    // 104857.
    for (size_t j = 0; j + 8 <= buf.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + j, &v, 8);
    }
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

// Takes a copy, so sorting leaves the caller's rounds in order. With an even count it picks the
// upper middle value: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Sets up a local database, key folder and link under WORKDIR, then runs each round as submit,
// plain upload, final sync, plain download. The first failure ends the program with 1, wrong usage
// with 2.
int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s WORKER_URL TOKEN ORG USER WORKDIR [rounds] [files] [mib]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], token = argv[2], org = argv[3], user = argv[4], work = argv[5];
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 3;
  const int files = argc > 7 ? std::atoi(argv[7]) : 2000;
  // The argument is in MiB; the shift turns 200 into 209715200 bytes.
  const int64_t bytes = (argc > 8 ? std::atoll(argv[8]) : 200) << 20;
  base::Context ctx = base::Background();

  const std::string data = work + "/local";
  fs::create_directories(data);
  auto db = orm::OpenSQLite(data + "/murvo.db", orm::Options{.pool_size = 4});
  if (!db) return std::fprintf(stderr, "open: %s\n", db.error().What().c_str()), 1;
  if (auto st = domain::Migrate(ctx, **db); !st) return std::fprintf(stderr, "migrate: %s\n", st.error().What().c_str()), 1;
  auto sealer = creds::NewSealer(data + "/keys", nullptr, nullptr);
  // syncDrive takes no token: it looks one up for the org and fails as not connected without it,
  // so the token is stored before the first round.
  if (auto st = creds::StoreCloudToken(ctx, *db, *sealer, org, user, token); !st) {
    return std::fprintf(stderr, "token: %s\n", st.error().What().c_str()), 1;
  }
  auto cloud = cloudplane::NewCloud(*db, std::make_shared<cloudplane::Client>(url, nullptr), nullptr);
  cloud->WithDataDir(data).WithSealer(sealer);

  // One filled folder; each round's drive is a hard-linked copy of it, so
  // every round sends the same bytes from a drive no run holds yet.
  const std::string source = work + "/source";
  fill(source, files, bytes);

  std::vector<double> submit, upload, sync, download;
  long peakGrowth = 0;
  // Taken after the fill and before the first transfer. The later readings are the process's
  // high-water mark, which doesn't fall between rounds; tar and curl are processes of their own
  // and aren't counted.
  const long baseline = memoryKiB().first;
  for (int r = 0; r < rounds; r++) {
    const std::string id = base::NewUUID(), slug = "bench-" + id.substr(0, 8);
    // The folder has to be where the link looks for the drive, which it works out from the data
    // directory, the org and the slug set on the row below.
    const std::string root = data + "/drives/" + org + "/" + slug;
    fs::create_directories(fs::path(root).parent_path());
    if (shell("cp -al " + quote(source) + " " + quote(root)) != 0) return 1;
    domain::Drive d{.ID = "d-" + id, .OrgID = org, .Name = slug, .Slug = slug};
    domain::Task t{.ID = "t-" + id, .OrgID = org, .Title = "bench", .Status = "in_progress",
                   .CreatedBy = user, .DriveID = d.ID, .Placement = "cloud"};
    domain::Plan p{.ID = "p-" + id, .TaskID = t.ID, .Version = 1, .Status = "approved"};
    domain::Run run{.ID = id, .TaskID = t.ID, .PlanID = p.ID, .Status = "running", .Placement = "cloud"};
    // All four inserts run in this order while the list is built; the loop only looks at their
    // results afterwards. syncDrive finds the drive through the run's task, so the rows have to
    // point at each other.
    for (auto st : {(*db)->Insert(ctx, d), (*db)->Insert(ctx, t), (*db)->Insert(ctx, p), (*db)->Insert(ctx, run)}) {
      if (!st) return std::fprintf(stderr, "insert: %s\n", st.error().What().c_str()), 1;
    }

    auto t0 = Clock::now();
    if (auto st = cloud->Submit(ctx, org, user, id); !st) {
      return std::fprintf(stderr, "submit: %s\n", st.error().What().c_str()), 1;
    }
    submit.push_back(seconds(t0));
    peakGrowth = std::max(peakGrowth, memoryKiB().second - baseline);

    t0 = Clock::now();
    // The plain upload goes to a run id of its own, so it doesn't land on the drive just
    // submitted, which the next step fetches. With -f curl turns an HTTP error into a failing exit
    // code.
    std::string up = "tar czf - -C " + quote(root) + " . | curl -sSf -o /dev/null -H " +
                     quote("Authorization: Bearer " + token) + " -H 'Content-Type: application/gzip' --data-binary @- " +
                     quote(url + "/api/v1/runs/" + base::NewUUID() + "/drive");
    if (shell(up) != 0) return std::fprintf(stderr, "anchor upload failed\n"), 1;
    upload.push_back(seconds(t0));

    t0 = Clock::now();
    // True asks for the final pass, which happens once per run: a second one would find the stored
    // record and return at once. That is why each round needs a new run id.
    if (auto st = cloud->syncDrive(ctx, org, id, true); !st) {
      return std::fprintf(stderr, "final sync: %s\n", st.error().What().c_str()), 1;
    }
    sync.push_back(seconds(t0));
    peakGrowth = std::max(peakGrowth, memoryKiB().second - baseline);

    const std::string into = work + "/download-" + std::to_string(r);
    fs::create_directories(into);
    t0 = Clock::now();
    std::string down = "curl -sSf -H " + quote("Authorization: Bearer " + token) + " " +
                       quote(url + "/api/v1/runs/" + id + "/drive") + " | tar xzf - -C " + quote(into);
    if (shell(down) != 0) return std::fprintf(stderr, "anchor download failed\n"), 1;
    download.push_back(seconds(t0));
    // Removed after the time is taken, so the deletion isn't part of the download's figure.
    fs::remove_all(into);
    std::printf("round %d: submit %.2f s, tar|curl up %.2f s, final sync %.2f s, curl|tar down %.2f s\n", r + 1,
                submit.back(), upload.back(), sync.back(), download.back());
    std::fflush(stdout);
  }
  double s = median(submit), u = median(upload), y = median(sync), w = median(download);
  std::printf("\n%d files, %lld MiB, %d rounds (medians)\n", files, static_cast<long long>(bytes >> 20), rounds);
  std::printf("%-22s %8s %8s %7s\n", "way", "link_s", "anchor_s", "ratio");
  // The ratio is link time over plain time: 2.5 s against 2.0 s gives 1.25. Targets are only
  // printed, and missing one doesn't change the exit code.
  std::printf("%-22s %8.2f %8.2f %7.2f  (target <= 1.25)\n", "send (Submit)", s, u, s / u);
  std::printf("%-22s %8.2f %8.2f %7.2f  (target <= 1.25)\n", "back (final sync)", y, w, y / w);
  std::printf("local peak memory growth: %.1f MiB (target < 64)\n", peakGrowth / 1024.0);
  return 0;
}
