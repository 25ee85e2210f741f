/*
 * Copies texts to and from C strings and builds the lines sent to standard output. A Line claims
 * the thread's buffer, its chained calls append to it, print() sends it, and the destructor frees
 * it for the next Line. Running out of memory ends in outOfMemory(), so no std::bad_alloc leaves
 * these noexcept functions.
 */
#include "text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libini.h"
#include "write_all.h"

namespace libini::detail {

void outOfMemory() noexcept {
  static const char msg[] = "libini: out of memory for a text copy\n";
  // A fixed array and its length are written directly, so reporting needs no further memory.
  vorn::writeAll(STDERR_FILENO, std::string_view(msg, sizeof msg - 1));
  std::abort();
}

CText::CText(const std::string &s) noexcept {
  char *p = inline_;
  // The terminator needs a byte: 63 characters fit inline, 64 go to the heap.
  if (s.size() >= kInline) {
    p = new (std::nothrow) char[s.size() + 1];
    if (!p) outOfMemory();
    heap_.reset(p);
  }
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
}

std::string fromC(const char *p) noexcept {
  try {
    return p ? std::string(p) : std::string();
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
}

namespace {

thread_local std::string lineText;
thread_local bool lineTextBusy = false;

}  // namespace

Line::Line(const char *prefix) noexcept : buf_(lineTextBusy ? &own_ : &lineText) {
  if (buf_ == &lineText) {
    lineTextBusy = true;
    lineText.clear();
  }
  try {
    buf_->append(prefix);
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
}

Line::~Line() {
  if (buf_ != &lineText) return;
  // clear() would keep the capacity; swapping with an empty string releases it.
  if (lineText.capacity() > 16 * 1024) std::string().swap(lineText);  // an unusually long one
  lineTextBusy = false;
}

Line &Line::text(const std::string &s) noexcept {
  try {
    buf_->append(s);
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
  return *this;
}

Line &Line::text(const char *s) noexcept {
  try {
    buf_->append(s);
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
  return *this;
}

Line &Line::num(long long v) noexcept {
  try {
    buf_->append(std::to_string(v));
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
  return *this;
}

template <class T>
Line &Line::value(const T &v) noexcept {
  try {
    appendText(*buf_, v);
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
  return *this;
}
// The template's body is visible only here, so each type given to value() needs such a line to
// link.
template Line &Line::value<IniDb>(const IniDb &) noexcept;
template Line &Line::value<ErrorOpt>(const ErrorOpt &) noexcept;

void Line::print() noexcept {
  try {
    // The line feed stays in the buffer; a second print() would send the whole text again.
    buf_->push_back('\n');
  } catch (const std::bad_alloc &) {
    outOfMemory();
  }
  // One write(2), repeated only for what a short write left over.
  vorn::writeAll(STDOUT_FILENO, *buf_);
}

}  // namespace libini::detail
