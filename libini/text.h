// Text crossing the library boundary, and the binding's diagnostic lines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace libini::detail {

// Stops the process: a text copy could not be allocated.
[[noreturn]] void outOfMemory() noexcept;

// A fresh NUL-terminated copy of a text, made for one library call. An empty text gives an
// empty C string, never a null pointer. Short texts (section and entry names, most values)
// are copied into the object itself, longer ones onto the heap.
class CText {
 public:
  explicit CText(const std::string &s) noexcept;
  CText(const CText &) = delete;
  CText &operator=(const CText &) = delete;
  const char *get() const noexcept { return heap_ ? heap_.get() : inline_; }

 private:
  static constexpr std::size_t kInline = 64;
  std::unique_ptr<char[]> heap_;
  char inline_[kInline];
};

// Copies a text the library hands us; null is the empty text.
std::string fromC(const char *p) noexcept;

// Builds a diagnostic line. Memory running out while building stops the process. The text
// is built in a buffer of the thread's, reused from one line to the next.
class Line {
 public:
  explicit Line(const char *prefix) noexcept;
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  Line &text(const std::string &s) noexcept;
  Line &text(const char *s) noexcept;
  Line &num(long long v) noexcept;
  template <class T>
  Line &value(const T &v) noexcept;
  // Writes the line and a line feed to standard output in one write.
  void print() noexcept;

 private:
  std::string own_;   // used only by a line begun while another is built on this thread
  std::string *buf_;  // the thread's buffer, or own_
};

}  // namespace libini::detail
