#pragma once
// Byte-stream interfaces in the manner of Go's io package: readers, writers and
// two-way streams (a child process's pipes, a relayed port), with the few
// helpers that callers need around them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace murvo::base {

// Read returns 0 at the end of the stream ("EOF") and an error only for a
// failure; like Go, a Read may return fewer bytes than asked for.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

// A two-way byte stream. Close is safe from any thread, also while another
// thread is blocked in Read or Write, and only the first call acts.
class Conn : public Reader, public Writer {
 public:
  virtual Status Close() = 0;
};

// A reader that Close ends: Close is safe from any thread, also while another
// thread is blocked in Read, which then returns.
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

// Sentinel of reads and writes on a closed stream ("io: read/write on closed pipe").
extern const Error ErrClosedPipe;

// Copies src into dst until src ends; returns the bytes copied.
Result<size_t> Copy(Writer& dst, Reader& src);
// Reads src to its end.
Result<std::string> ReadAll(Reader& src);

// Writer into a string (not thread-safe).
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return Ok();
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Writer that many threads may write into at once; str() copies the text.
class SyncStringWriter : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// An in-memory pipe, like Go's io.Pipe but buffered: writes never block, reads
// block until data arrives or the write end is closed. Closing the read end
// makes later writes fail with ErrClosedPipe.
class Pipe {
 public:
  struct ReadEnd;
  struct WriteEnd;
  static std::pair<std::shared_ptr<ReadEnd>, std::shared_ptr<WriteEnd>> Make();
};

namespace detail {
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  size_t off = 0;  // bytes of buf already read; dropped in bulk, not per read
  bool writer_closed = false;
  bool reader_closed = false;
  std::optional<Error> close_error;
};
}  // namespace detail

struct Pipe::ReadEnd : public ReadCloser {
  explicit ReadEnd(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~ReadEnd() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override;

 private:
  std::shared_ptr<detail::PipeState> s_;
};

struct Pipe::WriteEnd : public Writer {
  explicit WriteEnd(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~WriteEnd() override { Close(); }
  Status Write(std::string_view data) override;
  // Readers see the end of the stream once the buffered bytes are read; with
  // an error they get that error instead.
  void Close(std::optional<Error> err = std::nullopt);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

}  // namespace murvo::base
