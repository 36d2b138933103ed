#pragma once
// The egress fetch: agents read public web pages as text through the server.
// The server fetches the page itself, refuses what the URL guard refuses (the
// address asked for, every redirect target and every address it connects
// to), and turns HTML into readable lines, so a step gets compact text
// instead of markup.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::egress {

// The bounds of one fetch. The defaults are the server's; tests shorten them.
struct Limits {
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};  // the whole exchange, redirects included
  size_t MaxBodyBytes = 5 << 20;                                // more is left unread
  size_t MaxTextBytes = 102400;                                 // the answer is cut here, with a notice
};

// Appended to a text cut at MaxTextBytes.
extern const std::string_view kTruncatedNotice;

class Proxy {
 public:
  explicit Proxy(logger::LoggerPtr log, Limits limits = {}) : log_(std::move(log)), limits_(limits) {}

  // The readable text of the page at target, or why it could not be had.
  // Bound to no caller: a fetch ends by its own time limit.
  base::Result<std::string> Fetch(const std::string& target) const;

 private:
  logger::LoggerPtr log_;
  Limits limits_;
};

std::shared_ptr<Proxy> NewProxy(logger::LoggerPtr log);

// The readable text of a body: HTML (by its Content-Type) becomes lines of
// text without scripts, styles and the like; anything else comes back as is.
std::string Readable(std::string_view body, std::string_view content_type);

// text cut at max bytes with kTruncatedNotice appended; unchanged when it fits.
std::string Truncate(std::string text, size_t max);

}  // namespace murvo::egress
