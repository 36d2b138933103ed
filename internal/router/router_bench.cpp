// 1000 sequential calls of the model-router client to the router stand-in
// (MURVO_TEST_ROUTER_URL, or one this process starts), against the same
// request sent 1000 times by hand on one reused curl handle. "connections"
// counts the TCP connections the calls opened, read from the kernel's socket
// table (/proc/net/tcp), so it does not rely on the client's own word.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/router/router.hpp"
#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"

namespace {

using namespace murvo;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

// Starts its search after "://", so the scheme's colon is not taken for the port's. For ":8081/v1"
// stoi stops at the slash and gives 8081. The URL must name its port, or stoi throws.
int PortOf(const std::string& url) {
  auto host = url.find("://");
  auto colon = url.find(':', host + 3);
  return std::stoi(url.substr(colon + 1));
}

// The client-side ports of every TCP socket (any state, TIME-WAIT included)
// whose other end is the given local port.
std::set<int> ClientPorts(int server_port) {
  std::set<int> out;
  // Both tables are read, as a socket opened for IPv6 is listed only in the second.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote;
      f >> slot >> local >> remote;
      // The kernel writes ports in hexadecimal after the last colon: "0100007F:1F90" is port 8080.
      auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1), nullptr, 16); };
      // Matching on the remote end picks the client's side; the server's own sockets have this
      // port as their local one.
      if (port(remote) == server_port) out.insert(port(local));
    }
  }
  return out;
}

// Counts ports absent from the earlier snapshot: {40000, 40001} before and {40001, 40002} now
// gives 1.
size_t NewSince(const std::set<int>& before, int server_port) {
  size_t n = 0;
  for (int p : ClientPorts(server_port)) n += before.count(p) ? 0 : 1;
  return n;
}

// The canned answer must itself be JSON text, because CompleteJSON extracts JSON from the reply's
// content.
standins::Session RouterSession() {
  return standins::ModelRouter().NewSession({{"fallback", {{"content", "{\"ok\":true}"}}}});
}

// Without a key source the client sends the fixed key, so no minting is timed. The empty model
// becomes "auto", as in the handwritten body.
void RouterClient(benchmark::State& state) {
  auto session = RouterSession();
  auto client = router::NewClient(session.BaseURL(), "bench-key", "", logger::Discard());
  const int port = PortOf(session.BaseURL());
  auto ctx = base::Background();
  for (auto _ : state) {
    // Taken before the clock starts, so reading the socket tables does not count towards
    // per_call_us.
    auto before = ClientPorts(port);
    auto start = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      auto r = client->CompleteJSON(ctx, "system", "user", "subject", "user-1", "org-1");
      if (!r) {
        state.SkipWithError(r.error().What().c_str());
        return;
      }
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.counters["per_call_us"] = us / kCalls;
    state.counters["connections"] = static_cast<double>(NewSince(before, port));
  }
}

// Reports every byte as consumed; a smaller number would make curl abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The baseline: one handle keeps its connection between calls, and the replies are dropped without
// being parsed.
void OneCurlHandleByHand(benchmark::State& state) {
  auto session = RouterSession();
  const int port = PortOf(session.BaseURL());
  const std::string url = session.BaseURL() + "/chat/completions";
  const std::string body =
      R"({"model":"auto","messages":[{"role":"system","content":"system"},{"role":"user","content":"user"}],"temperature":0.1})";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer, so body has to outlive the last transfer. Setting it also makes
  // the request a POST.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  for (auto _ : state) {
    auto before = ClientPorts(port);
    auto start = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      CURLcode rc = curl_easy_perform(e);
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      // curl returns CURLE_OK for HTTP errors too, hence the separate status test.
      if (rc != CURLE_OK || status != 200) {
        state.SkipWithError("call failed");
        break;
      }
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.counters["per_call_us"] = us / kCalls;
    state.counters["connections"] = static_cast<double>(NewSince(before, port));
  }
  // Freed only after the last transfer, since the handle refers to the list without copying it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}

// One iteration already makes 1000 calls, so the time shown is for the batch. Further iterations
// would overwrite the counters, which are assigned and not summed.
BENCHMARK(RouterClient)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(OneCurlHandleByHand)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
