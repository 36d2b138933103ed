/*
 * Keeps one process-wide logger that the line functions write through. install puts a new logger
 * in place only once it is fully set up, so a failed call leaves the earlier one, if there is one,
 * in use.
 */
#include "desktop/src/lib/applog.hpp"
#include "pkg/base/errors.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

namespace fenwy::applog {

namespace {
std::mutex mu;
std::shared_ptr<spdlog::logger> current;

std::shared_ptr<spdlog::logger> get() {
  // The lock covers only copying the pointer. The caller's copy keeps the logger alive even if
  // install replaces it during a write.
  std::lock_guard lk(mu);
  return current;
}
}  // namespace

std::string file_path(const std::string& dir) { return dir + "/Murvo.log"; }

murvo::base::Status install(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return murvo::base::Failf("could not create the log folder {}: {}", dir, ec.message());
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path(dir), kMaxFileBytes, kRotatedFiles);
    auto l = std::make_shared<spdlog::logger>("fenwy", sink);
    l->set_level(spdlog::level::info);
    l->set_pattern("[%Y-%m-%d][%H:%M:%S%z][%l] %v");
    l->flush_on(spdlog::level::info);
    std::lock_guard lk(mu);
    current = std::move(l);
  } catch (const spdlog::spdlog_ex& e) {
    return murvo::base::Failf("could not open the log: {}", e.what());
  }
  return murvo::base::Ok();
}

void info(std::string_view line) {
  // The line is passed as an argument, so braces in it are printed and not read as format fields.
  if (auto l = get()) l->info("{}", line);
}
void warn(std::string_view line) {
  if (auto l = get()) l->warn("{}", line);
}
void error(std::string_view line) {
  if (auto l = get()) l->error("{}", line);
}
void flush() {
  if (auto l = get()) l->flush();
}

}  // namespace fenwy::applog
