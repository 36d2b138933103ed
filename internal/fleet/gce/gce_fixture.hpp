/*
 * Runs a Node script as a child process and drives it over HTTP, so a test can add VMs and read
 * back what the provider did. Start must succeed first, because control requests and BaseConfig
 * are built on the URL it stores. Failed control requests are recorded as test failures.
 */
#pragma once
// For the provider's tests: the compute stand-in started by the test, its
// controls, and a provider pointed at it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/fleet/gce/gce.hpp"
#include "pkg/base/context.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/httpclient/test_child.hpp"
#include "tests/support/paths.hpp"

namespace murvo::fleet::gce::testing {

class ComputeStandIn {
 public:
  bool Start() {
    if (!child_.Start({"node", murvo::testpaths::Source("standins/compute-engine.mjs")})) return false;
    url_ = child_.Line();
    // The child's first line has to be its URL; other output means it did not come up.
    return url_.starts_with("http://127.0.0.1:");
  }
  const std::string& URL() const { return url_; }
  nlohmann::json Control(const std::string& route, const nlohmann::json& body = nullptr) const {
    httpclient::Client http;
    // A null body means GET, so an empty object still sends a POST.
    httpclient::Request req{.Method = body.is_null() ? "GET" : "POST", .URL = url_ + "/_control" + route};
    if (!body.is_null()) {
      req.Body = body.dump();
      req.Header.Set("Content-Type", "application/json");
    }
    auto resp = http.Do(base::Background(), req);
    if (!resp) {
      ADD_FAILURE() << resp.error().What();
      return nullptr;
    }
    auto j = nlohmann::json::parse(resp->Body, nullptr, false);
    if (resp->Status != 200) ADD_FAILURE() << route << ": " << resp->Body;
    return j;
  }
  nlohmann::json State() const { return Control("/state"); }
  void AddVM(const nlohmann::json& vm) const { Control("/vms", vm); }

  Config BaseConfig() const {
    Config c;
    c.ProjectID = "proj";
    c.Zone = "zone-a1";
    c.APIURL = url_ + "/compute/v1";
    c.AccessToken = "standin-token";
    // At 60 the 180 s limit shrinks to 3 s and the 1 s poll to 16 ms.
    c.Time.Scale = 60;
    // No ssh server listens there: VMs without a host are never reached.
    c.SSH.ExtraArgs = {"-p", "9"};
    return c;
  }

 private:
  httpclient::testing::ChildServer child_;
  std::string url_;
};

}  // namespace murvo::fleet::gce::testing
