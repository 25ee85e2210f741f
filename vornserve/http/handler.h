// What a handler sees of a request and its response. The transports (HTTP/1.x, HTTP/2) fill a
// Request, hand the handler a ResponseWriter, and send what it produced once it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "unique_fd.h"

namespace vorn {

// Header fields: names compared without regard to case, insertion order kept. Cleared, a map
// keeps its fields' room for the next request's, so that a map that is reused (see
// Exchange) rarely allocates.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of `name` with this one (at the place of the first).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or null.
  const std::string *Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  std::span<const Field> fields() const { return {slots_.data(), size_}; }
  void clear() { size_ = 0; }
  // Lets go of unusually large room (a long value once set), keeping the usual.
  void trim();

 private:
  // Keeps the fields of [0, size_) that `drop` does not match, in order, from `from` on.
  template <class Drop>
  void removeFrom(std::size_t from, Drop drop);

  std::vector<Field> slots_;  // [0, size_) in use, the rest room kept
  std::size_t size_ = 0;
};

bool equalFold(std::string_view a, std::string_view b);
// Without the spaces and tabs at either end.
std::string_view trimBlanks(std::string_view v);

// For HTML bodies: & < > " ' as &amp; &lt; &gt; &#34; &#39;
std::string htmlEscape(std::string_view s);

struct Request {
  std::string method;       // "GET"
  std::string target;       // the request target as sent (escaped path, "?" and raw query)
  std::string path;         // the target's path, percent-decoded
  std::string rawPath;      // the target's path as sent, still escaped
  std::string rawQuery;     // after the first "?", as sent
  bool forceQuery = false;  // the target had a "?" with nothing after it
  std::string proto;        // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  std::string host;
  std::string remoteAddr;  // "127.0.0.1:40312", "[::1]:40312"
  HeaderMap header;

  // The URL's text form: the escaped path, then "?" and the raw query when there was one.
  std::string URLString() const;
  // Empty again, as a request not yet read, keeping the room its texts had (but for unusually
  // large room).
  void clear();
};

// An open file whose bytes a response sends; closed with its last reference.
class File {
 public:
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  explicit File(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  // Reads up to n bytes from `offset` into dst, as many as the file holds there: the count,
  // short only at the end of the file. This is where every byte of a file that the server
  // sends from memory is read.
  Result<std::size_t> readAt(std::uint64_t offset, void *dst, std::size_t n) const;

 private:
  UniqueFd fd_;
};

struct MultipartBody;

// A body made as it is sent (a directory listing), its length known before the first byte:
// the transport asks for its bytes in order, as the client takes them, so that it holds only
// what the next bytes need.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length, fixed when the source is made.
  virtual std::uint64_t length() const = 0;
  // Copies up to n of the body's next bytes into dst: the count, 0 only once all length()
  // bytes have been read. It may take on memory to make them (a listing's next piece). Fails
  // when the bytes can no longer be made as promised (what they come from changed); then
  // nothing more may be read.
  virtual Result<std::size_t> read(char *dst, std::size_t n) = 0;
  // The memory it holds between reads.
  virtual std::size_t held() const = 0;
  // How many of its next bytes it can hand out without taking on more memory: a transport
  // whose budget for answers held in memory is spent reads no more than that.
  virtual std::uint64_t ready() const = 0;
  // Lets go of what it holds and has no more use for, to wait for the budget without it.
  virtual void shed() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap &Header() = 0;
  // Appends body bytes, sending status 200 first when WriteHeader was not called.
  // Returns the count accepted (all of it, or 0 where the response has no body).
  virtual std::size_t Write(std::string_view data) = 0;
  // Sends the status line; later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Appends `length` bytes of `file` from `offset` to the body, streamed in bounded pieces
  // (or by sendfile) after the handler returns. Like Write, implies status 200 when unset.
  virtual void WriteFile(std::shared_ptr<File> file, std::uint64_t offset,
                         std::uint64_t length) = 0;
  // Appends a multipart/byteranges body. A writer that sends after the handler returns makes
  // the part headers as it sends, so that none is held in memory; this one writes them out.
  virtual void WriteMultipart(std::shared_ptr<const MultipartBody> body);
  // Appends a body made as it is sent. A writer that sends after the handler returns reads it
  // as the client takes the bytes (or, for HEAD, counts its length alone); this one reads it
  // whole now and writes it, stopping at a read that fails.
  virtual void WriteSource(std::shared_ptr<BodySource> source);
  // Runs `done` once the whole response has been handed to the connection, or the client has
  // left before that; a writer that sends nothing after the handler returns runs it at once.
  virtual void AfterSent(std::function<void()> done) { done(); }
};

using Handler = std::function<void(ResponseWriter &, Request &)>;

// A plain-text error page: "text\n" with the status `code`. Headers already set (the
// no-cache ones) stay; a Content-Length set earlier is dropped.
void httpError(ResponseWriter &w, std::string_view text, int code);

}  // namespace vorn
