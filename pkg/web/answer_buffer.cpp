#include "pkg/web/answer_buffer.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace murvo::web {

namespace {

// Smaller buffers come from the allocator's own free lists; larger ones are
// rare enough to map afresh.
constexpr size_t kKeepFrom = 64 * 1024;
constexpr size_t kKeepUpTo = 8 << 20;
// At most this many buffers and bytes are kept at once.
constexpr size_t kKeptMax = 16;
constexpr size_t kKeptBytesMax = 16 << 20;

struct Kept {
  std::mutex mu;
  std::vector<std::string> bufs;
  size_t bytes = 0;
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: answers may end during exit
  return *k;
}

}  // namespace

std::string AnswerBuffer(size_t size) {
  std::string out;
  if (size >= kKeepFrom) {
    Kept& k = kept();
    std::lock_guard g(k.mu);
    // The smallest kept buffer that fits (of equals, the last given back,
    // whose pages are likelier still cached), else the largest one.
    auto best = k.bufs.end();
    for (auto it = k.bufs.begin(); it != k.bufs.end(); ++it) {
      bool fits = it->capacity() >= size;
      if (best == k.bufs.end()) {
        best = it;
      } else if (fits ? best->capacity() < size || it->capacity() <= best->capacity()
                      : best->capacity() < size && it->capacity() > best->capacity()) {
        best = it;
      }
    }
    if (best != k.bufs.end()) {
      k.bytes -= best->capacity();
      out.swap(*best);
      std::swap(*best, k.bufs.back());
      k.bufs.pop_back();
    }
  }
  out.reserve(size);
  return out;
}

void GiveBackAnswerBuffer(std::string& b) {
  std::string mine;
  mine.swap(b);
  size_t cap = mine.capacity();
  if (cap < kKeepFrom || cap > kKeepUpTo) return;
  mine.clear();
  Kept& k = kept();
  std::lock_guard g(k.mu);
  if (k.bufs.size() >= kKeptMax || k.bytes + cap > kKeptBytesMax) return;  // freed after the lock
  k.bytes += cap;
  k.bufs.push_back(std::move(mine));
}

}  // namespace murvo::web
