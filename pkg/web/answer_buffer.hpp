// Buffers for large answers, reused from one answer to the next.
//
// An answer of a megabyte or so built in a fresh string is mapped by the
// allocator, faulted in page by page while it is written, and unmapped once
// sent; each unmapping also interrupts every core the process runs on. A
// handler that builds such an answer takes its buffer from AnswerBuffer and
// hands it to Ctx::Send as usual: once the answer is written the server
// gives the buffer back here for the next one. A few buffers are kept, of
// bounded size, so the memory held stays small whatever the traffic was.
#pragma once

#include <cstddef>
#include <string>

namespace murvo::web {

// An empty string with room for at least size bytes: a kept buffer when
// there is one, otherwise a new one.
std::string AnswerBuffer(size_t size);

// Keeps b's room for a later AnswerBuffer when it is of a size worth
// keeping and the bounds allow; frees it otherwise. b is left empty.
void GiveBackAnswerBuffer(std::string& b);

}  // namespace murvo::web
