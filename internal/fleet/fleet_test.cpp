/*
 * Checks the class and placement rules, the registry, the JSON keys and the process stream. The
 * registry tests use a stub provider, while the stream tests start real programs, cat and sleep,
 * so those must be installed. The stream tests also measure time, with margins around the grace
 * they pass in.
 */
#include "internal/fleet/fleet.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/proc/proc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace murvo::fleet {
namespace {

using namespace std::chrono_literals;

TEST(ShapeFor, TrimsServesGpuAsHeavyAndFallsBackToBase) {
  struct Case {
    std::string cls;
    int cpu, ram;
  };
  // Each row gives the name, CPUs and memory. The 2 and 4 of "base" mark a fallback, which "GPU"
  // takes because the alias is compared after trimming but with its case kept.
  for (const auto& c : std::vector<Case>{{" standard\t", 4, 8},
                                         {"gpu", 8, 32},
                                         {"GPU", 2, 4},
                                         {"", 2, 4},
                                         {"no-such-class", 2, 4},
                                         {"desktop-heavy", 8, 32}}) {
    auto s = ShapeFor(c.cls);
    EXPECT_EQ(s.CPU, c.cpu) << c.cls;
    EXPECT_EQ(s.RAMGb, c.ram) << c.cls;
  }
  EXPECT_EQ(ShapeFor("desktop").Size, "4 vCPU \u00b7 8 GB \u00b7 display");
  EXPECT_TRUE(HasDisplay("desktop"));
  EXPECT_TRUE(HasDisplay("desktop-heavy"));
  // ShapeFor would trim this name and find the desktop shape, but HasDisplay compares it as given,
  // so the trailing space makes it false.
  EXPECT_FALSE(HasDisplay("desktop "));
  EXPECT_FALSE(HasDisplay("desktops"));
}

TEST(PlacementsFor, ModesAndWorkerCompute) {
  auto local = PlacementsFor("local", "anything");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Provider(""), "podman");
  // A placement missing from the table gives nullopt, not an error.
  EXPECT_EQ(local->Provider("cloud"), std::nullopt);

  auto a = PlacementsFor("worker", "");
  auto b = PlacementsFor("worker", "gce");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Table, b->Table);
  EXPECT_EQ(a->Provider("cloud"), "gce");
  EXPECT_EQ(PlacementsFor("worker", "podman")->Provider("cloud"), "podman");

  // The value is matched with its letter case, and the message quotes it as it was given.
  auto bad = PlacementsFor("worker", "Podman");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "MURVO_WORKER_COMPUTE=\"Podman\": want gce or podman");

  auto api = PlacementsFor("api", "podman");
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->Table.empty());
}

// A provider without a backend. Its Session fails with the computer's id in the message, which
// shows that the registry reached it and passed the reference on. It also implements Reaper, so As
// has one ability to find and others to miss.
class NamedProvider : public ComputeProvider, public Reaper {
 public:
  explicit NamedProvider(std::string n) : name_(std::move(n)) {}
  base::Status Health(const base::Context&, const ComputerRef&) override { return base::Ok(); }
  std::string Name() const override { return name_; }
  base::Result<ProvisionResult> Provision(const base::Context&, const ProvisionRequest&) override {
    return ProvisionResult{};
  }
  base::Status Resume(const base::Context&, const ComputerRef&) override { return base::Ok(); }
  base::Result<SessionPtr> Session(const base::Context&, const ComputerRef& ref) override {
    return base::Failf("session of {} asked", ref.ID);
  }
  base::Status Suspend(const base::Context&, const ComputerRef&) override { return base::Ok(); }
  base::Status Terminate(const base::Context&, const ComputerRef&) override { return base::Ok(); }
  base::Result<int> RemoveOrphans(const base::Context&) override { return 0; }

 private:
  std::string name_;
};

TEST(Registry, RegisterGetAllAndSession) {
  Registry r;
  auto podman1 = std::make_shared<NamedProvider>("podman");
  auto podman2 = std::make_shared<NamedProvider>("podman");
  r.Register(podman1);
  r.Register(std::make_shared<NamedProvider>("gce"));
  r.Register(podman2);  // replaces the first

  auto all = r.All();
  ASSERT_EQ(all.size(), 2u);
  // "gce" was registered after the first "podman" but comes first, since the map orders by name.
  EXPECT_EQ(all[0]->Name(), "gce");
  EXPECT_EQ(all[1].get(), podman2.get());
  // Reaper is not a base of ComputeProvider, so the cast crosses to a sibling base of the stub;
  // this works because the object's real type has both.
  EXPECT_NE(As<Reaper>(all[0]), nullptr);
  EXPECT_EQ(As<DriveMover>(all[0]), nullptr);

  auto missing = r.Get("vm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "provider \"vm\" not found");

  auto s = r.Session(base::Background(), ComputerRef{.ID = "c1", .Provider = "vm"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "computer c1: provider \"vm\" not found");
  // Here the lookup succeeds, so the error is the provider's own and lacks the "computer c2:"
  // prefix that a failed lookup adds.
  s = r.Session(base::Background(), ComputerRef{.ID = "c2", .Provider = "podman"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "session of c2 asked");
}

TEST(Records, JSONKeys) {
  nlohmann::json h = HostInfo{"linux", "amd64", 8, 100, 50, "6.1", "4.3.1"};
  // The keys come out in alphabetical order, not in the order to_json lists them, because
  // nlohmann::json keeps objects in a sorted map by default.
  EXPECT_EQ(h.dump(),
            R"({"arch":"amd64","cpus":8,"kernel":"6.1","mem_free":50,"mem_total":100,"os":"linux","podman_version":"4.3.1"})");
  nlohmann::json d = DiskUsage{"Images", 3, 1, 1000, 400};
  EXPECT_EQ(d.dump(), R"({"active":1,"reclaimable":400,"size":1000,"total":3,"type":"Images"})");
}

TEST(ProcessConn, RelaysAndClosesOnce) {
  auto c = NewProcessConn(proc::Command{"cat", {}});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("hello"));
  std::array<char, 8> buf{};
  // This blocks until cat echoes the text; the five bytes fit in the buffer of eight.
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "hello");
  EXPECT_TRUE((*c)->Close());  // cat ends at the end of its input
  EXPECT_TRUE((*c)->Close());
}

TEST(ProcessConn, KillsACommandThatIgnoresTheEndOfItsInput) {
  // sleep does not read its input, so closing the pipe cannot end it and the kill after 300 ms
  // must.
  auto c = NewProcessConn(proc::Command{"sleep", {"30"}}, 300ms);
  ASSERT_TRUE(c);
  auto t0 = std::chrono::steady_clock::now();
  auto first = (*c)->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the grace was waited out, with 50 ms of slack; the upper one is far
  // below the 30 s that sleep would take by itself.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().What(), "signal: killed");
  t0 = std::chrono::steady_clock::now();
  auto second = (*c)->Close();
  // The stored result comes back at once; waiting out the grace again would take about 300 ms and
  // miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "signal: killed");
  // Reads after the close fail rather than block.
  std::array<char, 4> buf{};
  EXPECT_FALSE((*c)->Read(buf));
}

TEST(ProcessConn, StartFailureIsReturned) {
  auto c = NewProcessConn(proc::Command{"murvo-no-such-program", {}});
  ASSERT_FALSE(c);
  // The start error is handed on unwrapped, so callers can still match it with Is.
  EXPECT_TRUE(base::Is(c.error(), proc::ErrNotFound));
}

}  // namespace
}  // namespace murvo::fleet
