#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "pkg/logger/logger.hpp"

using namespace murvo::logger;
using namespace std::chrono_literals;

namespace {

struct Capture {
  std::vector<std::string> lines, errs;
  LoggerPtr log;
  explicit Capture(Config cfg, bool failOut = false) {
    log = *NewWithWriters(
        cfg,
        [this, failOut](std::string_view s) {
          if (failOut) return false;
          lines.emplace_back(s);
          return true;
        },
        [this](std::string_view s) {
          errs.emplace_back(s);
          return true;
        });
  }
};

}  // namespace

TEST(Logger, LevelAndFormatWords) {
  struct Case {
    const char* word;
    Level want;
  } cases[] = {{"WARN", Level::Warn}, {"verbose", Level::Info}, {"", Level::Info}, {"debug", Level::Debug},
               {"Error", Level::Error}, {"info", Level::Info}};
  for (auto& c : cases) EXPECT_EQ(ParseLevel(c.word), c.want) << c.word;

  for (const char* f : {"Console", "console", "CONSOLE"}) {
    Capture cap({"info", f});
    cap.log->Info("hello");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("\thello"), std::string::npos) << f;
  }
  for (const char* f : {"json", ""}) {
    Capture cap({"info", f});
    cap.log->Info("hello", {{"n", 1}});
    ASSERT_EQ(cap.lines.size(), 1u);
    auto j = nlohmann::json::parse(cap.lines[0]);
    EXPECT_EQ(j["msg"], "hello");
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["n"], 1);
    EXPECT_TRUE(j.contains("timestamp"));
    EXPECT_TRUE(j.contains("caller"));
  }
}

TEST(Logger, ConsoleLineShape) {
  Capture cap({"info", "console"});
  cap.log->Info("starting murvo-server", {{"mode", "local"}, {"wait", 1500ms}});
  cap.log->Info("no fields here");
  cap.log->Debug("not written");
  ASSERT_EQ(cap.lines.size(), 2u);
  // time, coloured level, caller, message, fields
  std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t\x1b\[34mINFO\x1b\[0m\tlogger/logger_test\.cpp:\d+\tstarting murvo-server\t\{"mode":"local","wait":"1\.5s"\}\n$)");
  EXPECT_TRUE(std::regex_match(cap.lines[0], shape)) << cap.lines[0];
  EXPECT_TRUE(cap.lines[1].ends_with("\tno fields here\n")) << cap.lines[1];
}

TEST(Logger, StackTraceFollowsErrorsOnly) {
  Capture cap({"debug", "console"});
  cap.log->Warn("careful");
  cap.log->Error("broke", {{"error", murvo::base::Error("disk full")}});
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(std::count(cap.lines[0].begin(), cap.lines[0].end(), '\n'), 1);
  EXPECT_NE(cap.lines[0].find("\x1b[33mWARN"), std::string::npos);
  EXPECT_NE(cap.lines[1].find("\x1b[31mERROR"), std::string::npos);
  EXPECT_NE(cap.lines[1].find(R"({"error":"disk full"})"), std::string::npos);
  EXPECT_GT(std::count(cap.lines[1].begin(), cap.lines[1].end(), '\n'), 1);
}

TEST(Logger, FailedWriteGoesToStandardError) {
  Capture cap({"info", "console"}, true);
  cap.log->Info("lost");
  EXPECT_TRUE(cap.lines.empty());
  ASSERT_EQ(cap.errs.size(), 1u);
  EXPECT_NE(cap.errs[0].find("write error"), std::string::npos);
}

TEST(Logger, WholeLinesFromManyThreads) {
  Capture cap({"info", "console"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) cap.log->Info("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(cap.lines.size(), 400u);
  for (auto& l : cap.lines) EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
}

TEST(Logger, InvalidTextNeverBreaksTheLine) {
  Capture cap({"info", "json"});
  cap.log->Info("bad \xff byte", {{"v", std::string("\xfe")}});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_TRUE(nlohmann::json::accept(cap.lines[0]));
}
