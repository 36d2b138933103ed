/*
 * Copies between streams and implements the string and in-memory pipe ends. Both pipe ends share
 * one state: the writer appends to its buffer, the reader advances an offset through it, and one
 * mutex guards both. Each write or close wakes the waiting readers, which then check the closed
 * flags and the unread bytes.
 */
#include "pkg/base/io.hpp"

#include <array>

namespace murvo::base {

const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

Result<size_t> Copy(Writer& dst, Reader& src) {
  std::array<char, 32 * 1024> buf{};
  size_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    // A failed write ends the copy, and the count of bytes already written is not reported.
    if (auto w = dst.Write(std::string_view(buf.data(), *n)); !w) return Fail(w.error());
    total += *n;
  }
}

Result<std::string> ReadAll(Reader& src) {
  StringWriter w;
  if (auto r = Copy(w, src); !r) return Fail(r.error());
  return w.str();
}

Status SyncStringWriter::Write(std::string_view data) {
  std::lock_guard g(mu_);
  text_.append(data);
  return Ok();
}

std::string SyncStringWriter::str() const {
  std::lock_guard g(mu_);
  return text_;
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), text_.size() - pos_);
  std::copy_n(text_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

std::pair<std::shared_ptr<Pipe::ReadEnd>, std::shared_ptr<Pipe::WriteEnd>> Pipe::Make() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_shared<ReadEnd>(s), std::make_shared<WriteEnd>(s)};
}

Result<size_t> Pipe::ReadEnd::Read(std::span<char> buf) {
  std::unique_lock l(s_->mu);
  // The predicate is checked under the lock, so a write or close that came before the wait is not
  // missed.
  s_->cv.wait(l, [&] { return s_->buf.size() > s_->off || s_->writer_closed || s_->reader_closed; });
  if (s_->reader_closed) return Fail(ErrClosedPipe);
  size_t avail = s_->buf.size() - s_->off;
  // Buffered bytes go out before the writer's close or its error is reported, so nothing written
  // earlier is lost.
  if (avail == 0) {
    if (s_->close_error) return Fail(*s_->close_error);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), avail);
  std::copy_n(s_->buf.data() + s_->off, n, buf.data());
  s_->off += n;
  // Erasing the front at every read would copy a large buffer once per read.
  if (s_->off == s_->buf.size()) {
    s_->buf.clear();
    s_->off = 0;
  } else if (s_->off > (1u << 20) && s_->off > s_->buf.size() / 2) {
    // Erases only when over 1 MiB and more than half the buffer is read: at 1.5 MiB read of 2 MiB,
    // the remaining 0.5 MiB moves to the front.
    s_->buf.erase(0, s_->off);
    s_->off = 0;
  }
  return n;
}

void Pipe::ReadEnd::Close() {
  std::lock_guard g(s_->mu);
  s_->reader_closed = true;
  s_->buf.clear();
  s_->off = 0;
  s_->cv.notify_all();
}

Status Pipe::WriteEnd::Write(std::string_view data) {
  std::lock_guard g(s_->mu);
  if (s_->reader_closed || s_->writer_closed) return Fail(ErrClosedPipe);
  s_->buf.append(data);
  s_->cv.notify_all();
  return Ok();
}

void Pipe::WriteEnd::Close(std::optional<Error> err) {
  std::lock_guard g(s_->mu);
  // The first close decides the error; the destructor's later call without one cannot replace it.
  if (s_->writer_closed) return;
  s_->writer_closed = true;
  s_->close_error = std::move(err);
  s_->cv.notify_all();
}

}  // namespace murvo::base
