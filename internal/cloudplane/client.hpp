#pragma once
// The wire layer of the link between a local server and its worker: one
// operation per worker endpoint and a generic request. Ids go into paths
// unescaped (they are UUIDs); Do takes a path its caller escaped.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::cloudplane {

// The most an answer to Do holds; the rest is cut off without an error.
inline constexpr size_t kMaxAnswerBytes = 1048576;
// Events asked for in one request: a long log comes in pages, each well
// inside the client's time-out.
inline constexpr int64_t kEventPage = 500;

struct Answer {
  int Status = 0;
  std::string Body;
  std::string ContentType;
};

class Client {
 public:
  // baseURL without trailing "/" (trimmed here too).
  Client(std::string baseURL, logger::LoggerPtr log);

  const std::string& BaseURL() const { return baseURL_; }

  base::Status SubmitRun(const base::Context& ctx, std::string_view token, const nlohmann::ordered_json& snapshot) const;
  // The body is read from `body` as it comes; a failing read ends the upload
  // with that read's error.
  base::Status UploadDrive(const base::Context& ctx, std::string_view token, std::string_view runID,
                           base::Reader& body) const;
  // Events of the run above `since`, at most `limit` of them (0: all).
  base::Result<std::vector<domain::RunEvent>> GetEvents(const base::Context& ctx, std::string_view token,
                                                        std::string_view runID, int64_t since,
                                                        int64_t limit = 0) const;
  // The worker's drive archive of the run, streamed; the caller reads and closes it.
  base::Result<std::unique_ptr<base::ReadCloser>> FetchDrive(const base::Context& ctx, std::string_view token,
                                                             std::string_view runID) const;
  base::Result<std::unique_ptr<base::ReadCloser>> FetchArtifact(const base::Context& ctx, std::string_view token,
                                                                std::string_view artifactID) const;
  base::Status SendDirective(const base::Context& ctx, std::string_view token, const domain::Directive& d) const;
  base::Status AnswerAsk(const base::Context& ctx, std::string_view token, std::string_view askID,
                         std::string_view answer) const;
  base::Status CancelRun(const base::Context& ctx, std::string_view token, std::string_view runID) const;
  // Any request; every status is an answer. Authorization only with a token,
  // Content-Type only with a body.
  base::Result<Answer> Do(const base::Context& ctx, std::string_view token, std::string_view method,
                          std::string_view path, std::string_view body, size_t maxAnswer = kMaxAnswerBytes) const;

 private:
  base::Result<std::unique_ptr<base::ReadCloser>> stream(const base::Context& ctx, std::string_view token,
                                                         std::string url) const;
  base::Status command(const base::Context& ctx, std::string_view token, std::string url, std::string body) const;

  std::string baseURL_;
  httpclient::Client http_;      // 30 s per request
  httpclient::Client untimed_;   // drives and artifacts: bounded by the caller's context only
  logger::LoggerPtr log_;
};

// At most the first 512 bytes of an answer, white space trimmed.
std::string Excerpt(std::string_view body);

// A pipe whose writer waits while `capacity` bytes are unread, so a producer
// faster than its consumer holds no more than that in memory. Closing the
// read end makes the writer's next write fail.
class BoundedPipe {
 public:
  struct State;
  class ReadEnd : public base::ReadCloser {
   public:
    explicit ReadEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~ReadEnd() override { Close(); }
    base::Result<size_t> Read(std::span<char> buf) override;
    void Close() override;

   private:
    std::shared_ptr<State> s_;
  };
  class WriteEnd : public base::Writer {
   public:
    explicit WriteEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~WriteEnd() override { Close(); }
    base::Status Write(std::string_view data) override;
    // The reader sees the end, or err when given.
    void Close(std::optional<base::Error> err = std::nullopt);

   private:
    std::shared_ptr<State> s_;
  };
  static std::pair<std::shared_ptr<ReadEnd>, std::shared_ptr<WriteEnd>> Make(size_t capacity = 1 << 20);
};

}  // namespace murvo::cloudplane
