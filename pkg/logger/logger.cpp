#include "pkg/logger/logger.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "pkg/base/text.hpp"

namespace murvo::logger {

namespace {

bool WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

const char* LevelColour(Level l) {
  switch (l) {
    case Level::Debug: return "\x1b[35m";
    case Level::Info: return "\x1b[34m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::string IsoLocal(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03d}{}", buf, ms, zone);
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ShortCaller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return fmt::format("{}:{}", f, loc.line());
}

std::string Clip(std::string_view value, size_t max) {
  if (value.size() <= max) return std::string(value);
  std::string out(base::TruncateUTF8(value, max));
  out += "… (" + std::to_string(value.size()) + " bytes)";
  return out;
}

std::string StackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1 + skip; i < n; i++) {
    std::string line = symbols ? symbols[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the name where there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) line = std::string(dem) + "\n\t\t" + line;
      std::free(dem);
    }
    out += "\t" + line + "\n";
  }
  std::free(symbols);
  return out;
}

Level ParseLevel(std::string_view word) {
  std::string w = base::ToLower(word);
  if (w == "debug") return Level::Debug;
  if (w == "warn") return Level::Warn;
  if (w == "error") return Level::Error;
  return Level::Info;
}

Logger::Logger(Level level, bool console, Writer out, Writer err)
    : level_(level), console_(console), out_(std::move(out)), err_(std::move(err)) {}

std::string Logger::Format(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                           std::chrono::system_clock::time_point now) const {
  std::string caller = ShortCaller(loc);
  std::string message = base::ToValidUTF8(msg);
  if (console_) {
    std::string upper = LevelWord(level);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line = fmt::format("{}\t{}{}\x1b[0m\t{}\t{}", IsoLocal(now), LevelColour(level), upper, caller, message);
    if (!fields.empty()) {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& f : fields) {
        obj[f.key] = f.duration ? nlohmann::ordered_json(base::FormatDuration(*f.duration)) : f.value;
      }
      line += "\t" + Dump(obj);
    }
    line += "\n";
    if (level >= Level::Error) line += StackTrace(2);
    return line;
  }
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["timestamp"] = IsoLocal(now);
  obj["level"] = LevelWord(level);
  obj["caller"] = caller;
  obj["msg"] = message;
  for (const auto& f : fields) {
    obj[f.key] = f.duration ? nlohmann::ordered_json(std::chrono::duration<double>(*f.duration).count()) : f.value;
  }
  if (level >= Level::Error) obj["stacktrace"] = StackTrace(2);
  return Dump(obj) + "\n";
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc) {
  if (!Enabled(level)) return;
  std::string line = Format(level, msg, fields, loc, std::chrono::system_clock::now());
  std::lock_guard<std::mutex> g(mu_);
  if (!out_(line)) {
    err_(fmt::format("{} write error: {}\n", IsoLocal(std::chrono::system_clock::now()), std::strerror(errno)));
  }
}

void Logger::Fatal(std::string_view msg, Fields f, std::source_location loc) {
  Log(Level::Fatal, msg, f, loc);
  std::_Exit(1);
}

base::Result<LoggerPtr> NewWithWriters(const Config& cfg, Writer out, Writer err) {
  bool console = base::ToLower(cfg.Format) == "console";
  return std::make_shared<Logger>(ParseLevel(cfg.Level), console, std::move(out), std::move(err));
}

base::Result<LoggerPtr> New(const Config& cfg) {
  return NewWithWriters(
      cfg, [](std::string_view s) { return WriteFd(1, s); }, [](std::string_view s) { return WriteFd(2, s); });
}

LoggerPtr Must(const Config& cfg) {
  auto l = New(cfg);
  if (!l) {
    WriteFd(2, "failed to initialize logger: " + l.error().What() + "\n");
    std::_Exit(1);
  }
  return *l;
}

LoggerPtr Discard() {
  static LoggerPtr d = std::make_shared<Logger>(
      Level::Fatal, true, [](std::string_view) { return true; }, [](std::string_view) { return true; });
  return d;
}

}  // namespace murvo::logger
