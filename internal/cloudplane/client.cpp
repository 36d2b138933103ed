// The link's HTTP client: 30 s per request, except the drive and artifact
// transfers, which carry up to hundreds of megabytes and end only with the
// caller's context.
#include "internal/cloudplane/client.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::cloudplane {

namespace {

// How long a drive transfer may move no byte before it ends.
constexpr std::chrono::seconds kStallTimeout{120};

std::string TrimBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Shortens a worker's answer for use in an error message. The cut comes before the trim, so
// whitespace left at the cut is removed too.
std::string Excerpt(std::string_view body) {
  return std::string(base::TrimSpace(base::TruncateUTF8(body, 512)));
}

// ---------------------------------------------------------------------------

struct BoundedPipe::State {
  // Guards every field below; one condition variable serves both ends, so each waits with a
  // predicate of its own.
  std::mutex mu;
  std::condition_variable cv;
  // Bytes before off have been read already, so what is pending is buf.size() - off: with 10 bytes
  // held and off at 4, 6 are pending. That difference, not buf.size(), is measured against
  // capacity.
  std::string buf;
  size_t off = 0;
  size_t capacity = 0;
  bool writerClosed = false;
  bool readerClosed = false;
  std::optional<base::Error> err;
};

std::pair<std::shared_ptr<BoundedPipe::ReadEnd>, std::shared_ptr<BoundedPipe::WriteEnd>> BoundedPipe::Make(
    size_t capacity) {
  auto s = std::make_shared<State>();
  // A capacity of zero would leave Write waiting for room that can never appear, so it is raised
  // to one.
  s->capacity = capacity == 0 ? 1 : capacity;
  return {std::make_shared<ReadEnd>(s), std::make_shared<WriteEnd>(s)};
}

// Blocks until there is data or one end is closed. Pending bytes are handed out before the
// writer's error or the end is reported, so a transfer that breaks late still delivers what had
// arrived. A size of zero after the writer has closed means the end.
base::Result<size_t> BoundedPipe::ReadEnd::Read(std::span<char> buf) {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->readerClosed || s_->off < s_->buf.size() || s_->writerClosed; });
  if (s_->readerClosed) return base::Fail(base::ErrClosedPipe);
  if (s_->off < s_->buf.size()) {
    size_t n = std::min(buf.size(), s_->buf.size() - s_->off);
    std::copy_n(s_->buf.data() + s_->off, n, buf.data());
    s_->off += n;
    // Once everything is read the buffer starts over, so the consumed bytes are dropped and its
    // storage is reused.
    if (s_->off == s_->buf.size()) {
      s_->buf.clear();
      s_->off = 0;
    }
    s_->cv.notify_all();
    return n;
  }
  if (s_->err) return base::Fail(*s_->err);
  return size_t{0};
}

// Wakes a writer that waits for room; its Write then fails with ErrClosedPipe, which is how the
// reader stops a transfer.
void BoundedPipe::ReadEnd::Close() {
  std::lock_guard l(s_->mu);
  s_->readerClosed = true;
  s_->cv.notify_all();
}

// Passes data on in pieces as room appears, so it may block several times. With a capacity of 8
// and a reader that empties the pipe each time, 20 bytes go as 8, 8 and 4. The lock is taken
// afresh for each piece.
base::Status BoundedPipe::WriteEnd::Write(std::string_view data) {
  while (!data.empty()) {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->readerClosed || s_->buf.size() - s_->off < s_->capacity; });
    if (s_->readerClosed || s_->writerClosed) return base::Fail(base::ErrClosedPipe);
    size_t room = s_->capacity - (s_->buf.size() - s_->off);
    size_t n = std::min(room, data.size());
    s_->buf.append(data.data(), n);
    data.remove_prefix(n);
    s_->cv.notify_all();
  }
  return base::Ok();
}

void BoundedPipe::WriteEnd::Close(std::optional<base::Error> err) {
  std::lock_guard l(s_->mu);
  // The first close decides the outcome; a later one can't replace its error or its plain end.
  if (s_->writerClosed) return;
  s_->writerClosed = true;
  s_->err = std::move(err);
  s_->cv.notify_all();
}

// ---------------------------------------------------------------------------

Client::Client(std::string baseURL, logger::LoggerPtr log)
    : baseURL_(TrimBase(std::move(baseURL))),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(30)}),
      // Drives take as long as they take, but one that stops moving ends: a
      // worker gone without closing the connection must not hold the sync
      // loop for good.
      untimed_(httpclient::Options{.Timeout = std::chrono::hours(24 * 365), .StallTimeout = kStallTimeout}),
      log_(log ? std::move(log) : logger::Discard()) {}

base::Status Client::SubmitRun(const base::Context& ctx, std::string_view token,
                               const nlohmann::ordered_json& snapshot) const {
  // Text that is not valid UTF-8 is replaced in the dump; with the default handler it would throw
  // here.
  httpclient::Request req{.Method = "POST", .URL = baseURL_ + "/api/v1/runs", .Body = snapshot.dump(-1, ' ', false,
                                                                                                   nlohmann::json::error_handler_t::replace)};
  req.Header.Set("Content-Type", "application/json");
  req.SetBearer(token);
  req.MaxResponseBytes = 4096;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to submit run to cloud"));
  if (resp->Status >= 400) return base::Failf("worker rejected the run ({}): {}", resp->Status, Excerpt(resp->Body));
  return base::Ok();
}

// Sends the drive as it is read from body, so the archive need not be held in memory. It goes
// through untimed_, where a stalled transfer ends but a slow one may continue.
base::Status Client::UploadDrive(const base::Context& ctx, std::string_view token, std::string_view runID,
                                 base::Reader& body) const {
  httpclient::Request req{.Method = "POST", .URL = fmt::format("{}/api/v1/runs/{}/drive", baseURL_, runID)};
  req.Header.Set("Content-Type", "application/gzip");
  req.SetBearer(token);
  req.MaxResponseBytes = 4096;
  // The callback can only answer nullopt on failure, so the reader's own error is kept here. It is
  // checked before resp so that the cause is reported and not merely the broken request that
  // follows from it.
  std::optional<base::Error> readErr;
  req.BodyFrom = [&body, &readErr](char* buf, size_t max) -> std::optional<size_t> {
    auto n = body.Read(std::span<char>(buf, max));
    if (!n) {
      readErr = n.error();
      return std::nullopt;
    }
    return *n;
  };
  auto resp = untimed_.Do(ctx, req);
  if (readErr) return base::Fail(base::Wrap(*readErr, "failed to send the drive to the worker"));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to send the drive to the worker"));
  if (resp->Status >= 400) return base::Failf("worker rejected the drive ({}): {}", resp->Status, Excerpt(resp->Body));
  return base::Ok();
}

// Fetches events from since onwards as the worker defines it, adding a limit to the query only
// when it is positive. A missing or null "events" is an empty list, whereas another type, or a
// single event that fails to decode, fails the whole call.
base::Result<std::vector<domain::RunEvent>> Client::GetEvents(const base::Context& ctx, std::string_view token,
                                                              std::string_view runID, int64_t since,
                                                              int64_t limit) const {
  std::string url = fmt::format("{}/api/v1/runs/{}/events?since={}", baseURL_, runID, since);
  if (limit > 0) url += fmt::format("&limit={}", limit);
  httpclient::Request req{.Method = "GET", .URL = std::move(url)};
  req.SetBearer(token);
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to fetch events"));
  if (resp->Status >= 400) return base::Failf("worker returned status {}", resp->Status);
  // Exceptions are turned off for the parse, so malformed text comes back as a discarded value and
  // is tested on the next line.
  auto j = nlohmann::json::parse(resp->Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("failed to decode events: the answer is not JSON");
  std::vector<domain::RunEvent> out;
  auto it = j.find("events");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Failf("failed to decode events: \"events\" is not a list");
  for (const auto& e : *it) {
    auto ev = orm::FromJSON<domain::RunEvent>(e);
    if (!ev) return base::Fail(base::Wrap(ev.error(), "failed to decode events"));
    out.push_back(std::move(*ev));
  }
  return out;
}

namespace {

// The answer body of a running transfer, handed over as it arrives. Closing
// it stops the transfer; the transfer's thread ends before it goes away.
class transferStream : public base::ReadCloser {
 public:
  transferStream(std::shared_ptr<BoundedPipe::ReadEnd> r, std::thread t) : r_(std::move(r)), t_(std::move(t)) {}
  // The read end is closed first because the thread may be blocked in Write on a full pipe;
  // joining before that would wait forever. The join then lasts until the request returns.
  ~transferStream() override {
    r_->Close();
    if (t_.joinable()) t_.join();
  }
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<BoundedPipe::ReadEnd> r_;
  std::thread t_;
};

}  // namespace

// Runs the request on its own thread and waits only until the outcome is known. A failure before
// any body arrives is returned from here; one that comes later reaches the caller through Read.
// The thread uses this client, so the client must outlive the returned stream.
base::Result<std::unique_ptr<base::ReadCloser>> Client::stream(const base::Context& ctx, std::string_view token,
                                                               std::string url) const {
  struct Head {
    std::mutex mu;
    std::condition_variable cv;
    bool streaming = false;  // a success status arrived with its first bytes
    bool finished = false;
    int status = 0;
    std::string errBody;
    std::optional<base::Error> err;
  };
  // Shared ownership is needed because the thread goes on using Head after this function has
  // returned a stream.
  auto head = std::make_shared<Head>();
  auto [r, w] = BoundedPipe::Make();
  httpclient::Request req{.Method = "GET", .URL = std::move(url)};
  req.SetBearer(token);
  std::thread t([this, ctx, req = std::move(req), head, w = w]() mutable {
    httpclient::Response got;
    req.HeadOut = &got;
    auto resp = untimed_.Do(ctx, req, [&](const httpclient::Response& h, std::string_view chunk) {
      // An error answer is gathered for the message and not streamed, and the waiting caller is
      // not woken until it is complete. At most 4096 bytes are kept: with 4000 held, a chunk of
      // 200 adds 96. Returning true lets the rest arrive so that the request ends normally.
      if (h.Status >= 400) {
        std::lock_guard l(head->mu);
        head->status = h.Status;
        if (head->errBody.size() < 4096) head->errBody.append(chunk.substr(0, 4096 - head->errBody.size()));
        return true;
      }
      {
        std::lock_guard l(head->mu);
        head->status = h.Status;
        head->streaming = true;
      }
      // The caller must be woken before Write: nobody reads the pipe until this function returns
      // the stream, so a first chunk larger than the pipe would otherwise block for good.
      head->cv.notify_all();
      return static_cast<bool>(w->Write(chunk));
    });
    {
      std::lock_guard l(head->mu);
      head->finished = true;
      if (!resp) {
        head->err = resp.error();
      } else {
        head->status = resp->Status;
      }
    }
    // Closing with the error lets a reader tell a transfer cut short from a complete one, which
    // ends with a plain close.
    if (!resp) {
      w->Close(resp.error());
    } else {
      w->Close();
    }
    head->cv.notify_all();
  });
  std::unique_lock l(head->mu);
  head->cv.wait(l, [&] { return head->streaming || head->finished; });
  // The second half covers a success with an empty body, where no chunk ever sets streaming; the
  // caller gets a stream that ends at once.
  if (head->streaming || (head->finished && !head->err && head->status < 400)) {
    l.unlock();
    return std::unique_ptr<base::ReadCloser>(new transferStream(r, std::move(t)));
  }
  l.unlock();
  // A std::thread destroyed while joinable terminates the program, so this path joins it. finished
  // is already set, so there is little left to wait for.
  t.join();
  if (head->err) return base::Fail(*head->err);
  return base::Failf("worker returned {}: {}", head->status, Excerpt(head->errBody));
}

base::Result<std::unique_ptr<base::ReadCloser>> Client::FetchDrive(const base::Context& ctx, std::string_view token,
                                                                   std::string_view runID) const {
  return stream(ctx, token, fmt::format("{}/api/v1/runs/{}/drive", baseURL_, runID));
}

base::Result<std::unique_ptr<base::ReadCloser>> Client::FetchArtifact(const base::Context& ctx,
                                                                      std::string_view token,
                                                                      std::string_view artifactID) const {
  return stream(ctx, token, fmt::format("{}/api/v1/artifacts/{}", baseURL_, artifactID));
}

// Common path of the small POST commands, which need only success or failure. An empty body, as
// CancelRun sends, goes without a content type.
base::Status Client::command(const base::Context& ctx, std::string_view token, std::string url,
                             std::string body) const {
  httpclient::Request req{.Method = "POST", .URL = std::move(url), .Body = std::move(body)};
  if (!req.Body.empty()) req.Header.Set("Content-Type", "application/json");
  req.SetBearer(token);
  req.MaxResponseBytes = 4096;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->Status >= 400) return base::Failf("worker returned status {}", resp->Status);
  return base::Ok();
}

base::Status Client::SendDirective(const base::Context& ctx, std::string_view token, const domain::Directive& d) const {
  return command(ctx, token, fmt::format("{}/api/v1/tasks/{}/directives", baseURL_, d.TaskID),
                 nlohmann::json(orm::ToJSON(d)).dump());
}

base::Status Client::AnswerAsk(const base::Context& ctx, std::string_view token, std::string_view askID,
                               std::string_view answer) const {
  return command(ctx, token, fmt::format("{}/api/v1/asks/{}/answer", baseURL_, askID),
                 nlohmann::json{{"answer", answer}}.dump());
}

base::Status Client::CancelRun(const base::Context& ctx, std::string_view token, std::string_view runID) const {
  return command(ctx, token, fmt::format("{}/api/v1/runs/{}/cancel", baseURL_, runID), "");
}

// Forwards a request as given and returns the worker's answer whatever its status, so a 404 or 500
// is an Answer here and not an error. path is appended directly to the base address and must bring
// its leading slash.
base::Result<Answer> Client::Do(const base::Context& ctx, std::string_view token, std::string_view method,
                                std::string_view path, std::string_view body, size_t maxAnswer) const {
  httpclient::Request req{.Method = std::string(method), .URL = baseURL_ + std::string(path), .Body = std::string(body)};
  if (!body.empty()) req.Header.Set("Content-Type", "application/json");
  if (!token.empty()) req.SetBearer(token);
  req.MaxResponseBytes = maxAnswer;
  // A failure once the status has come is a broken answer, not an absent
  // worker.
  httpclient::Response head;
  req.HeadOut = &head;
  auto resp = http_.Do(ctx, req);
  // Must come before the general check below, which would otherwise report a worker that did
  // answer as unreachable.
  if (!resp && head.Status > 0) return base::Fail(base::Wrap(resp.error(), "read worker response"));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "worker unreachable"));
  return Answer{resp->Status, std::move(resp->Body), resp->Header.Get("Content-Type")};
}

}  // namespace murvo::cloudplane
