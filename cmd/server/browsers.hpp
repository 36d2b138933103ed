#pragma once
// The agents' browser manager as the runner client's host calls and the
// dispatcher see it: actions in, run sessions closed at the run's end and at
// shutdown.
#include <memory>
#include <string>

#include "internal/browser/browser.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "internal/runnerctl/runnerctl.hpp"

namespace murvo::server {

class Browsers : public runnerctl::BrowserManager, public dispatch::browserSessions {
 public:
  explicit Browsers(logger::LoggerPtr log) : m_(std::move(log)) {}

  runnerctl::BrowserResponse Do(const base::Context& ctx, const std::string& key, const runnerctl::BrowserRequest& r,
                                fleet::SessionPtr computer, const std::string& agentID) override {
    auto out = m_.Do(ctx, key,
                     browser::Request{.Action = r.action, .URL = r.url, .Ref = r.ref, .Text = r.text,
                                      .Timeout = r.timeout_ms, .TabID = r.tab_id},
                     std::move(computer), agentID);
    return runnerctl::BrowserResponse{.result = out.Result, .screenshot_b64 = out.ScreenshotB64,
                                      .page_url = out.PageURL, .tab_id = out.TabID, .error = out.Error};
  }
  void Close(const std::string& runID) override { m_.Close(runID); }
  void CloseAll() override { m_.CloseAll(); }

 private:
  browser::Manager m_;
};

}  // namespace murvo::server
