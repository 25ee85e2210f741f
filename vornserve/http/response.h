// The response a handler produces, collected while it runs and sent once it returns: status,
// header map, and the body as memory bytes and file ranges in order.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/ranges.h"
#include "result.h"

namespace vorn {

// A multipart/byteranges body: each range of the file behind its part header, then the
// closing line. The part headers are made as the body is sent.
struct MultipartBody {
  std::shared_ptr<File> file;
  std::vector<ByteRange> ranges;
  std::string boundary;
  std::string type;       // each part's "Content-Type"
  std::int64_t size = 0;  // the whole file's, for "Content-Range"

  // Part i's header block (i < ranges.size()), or the closing line (i == ranges.size()).
  std::string partHeader(std::size_t i) const;
  std::uint64_t length() const;
};

struct BodySegment {
  // None: bytes [offset, offset + length) of Response::bytes. A file: its bytes from offset.
  // A multipart body or a source: its first `length` bytes (offset 0).
  std::shared_ptr<File> file;
  std::shared_ptr<const MultipartBody> multipart;
  std::shared_ptr<BodySource> source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool inMemory() const { return !file && !multipart && !source; }
};

// Kept per connection (HTTP/1) or per stream (HTTP/2) and reset for each request, so that
// its buffers are reused.
class Response : public ResponseWriter {
 public:
  void reset(bool head);
  // Lets go of unusually large room kept from earlier answers.
  void trim();

  HeaderMap &Header() override { return header_; }
  const HeaderMap &header() const { return header_; }
  std::size_t Write(std::string_view data) override;
  void WriteHeader(int code) override;
  void WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) override;
  void WriteMultipart(std::shared_ptr<const MultipartBody> body) override;
  void WriteSource(std::shared_ptr<BodySource> source) override;
  void AfterSent(std::function<void()> done) override { afterSent_ = std::move(done); }
  // The transport has handed the response over whole, or the client left: runs what
  // AfterSent registered (once). Also done by reset and on destruction.
  void sent() {
    if (afterSent_) std::exchange(afterSent_, nullptr)();
  }
  ~Response() override { sent(); }

  // After the handler: status 200 when none was sent, "Date", "Content-Length" and a sniffed
  // "Content-Type" where the handler set none, and the headers a bodiless status must not carry.
  void finish();

  int status() const { return status_; }
  bool head() const { return head_; }
  // Whether this status may carry a body (not 1xx, 204, 304).
  bool bodyAllowed() const;
  // Segments to send (none for HEAD and for bodiless statuses) and their total length.
  const std::vector<BodySegment> &segments() const { return segments_; }
  const std::string &bytes() const { return bytes_; }
  std::uint64_t bodyLength() const { return bodyLength_; }
  // The memory the body holds now: its bytes, and what its sources hold between reads.
  std::size_t held() const;
  // The body sent is shorter than the "Content-Length" the handler declared: the
  // connection cannot be reused afterwards.
  bool shortBody() const { return shortBody_; }

 private:
  void sniffType();

  HeaderMap header_;
  int status_ = 0;
  bool head_ = false;
  bool shortBody_ = false;
  std::uint64_t bodyLength_ = 0;
  std::string bytes_;
  std::vector<BodySegment> segments_;
  std::function<void()> afterSent_;
};

// Walks a response's body, the one way every transport reads it: read() copies its next
// bytes, whether they are in memory or in a file (read through File::readAt); a transport
// that can send a file's bytes without reading them (sendfile) asks fileAhead() first.
class BodyCursor {
 public:
  struct Piece {
    std::string_view bytes;  // when file is null
    const File *file = nullptr;
    BodySource *source = nullptr;  // its next `length` bytes, when file is null too
    std::uint64_t offset = 0;      // of the file
    std::uint64_t length = 0;      // of the file range
  };
  explicit BodyCursor(const Response &r) : resp_(&r) {}
  // Copies up to n of the body's next bytes into dst: the count, 0 only at the end of the
  // body. Fails when a file cannot be read, or holds fewer bytes than the response promised,
  // or a source fails or ends early.
  Result<std::size_t> read(char *dst, std::size_t n);
  // How many of the body's next bytes can be read without a source taking on more memory
  // (BodySource::ready), and the source at the cursor letting go of what it has no use for.
  std::uint64_t ready() const;
  void shed();
  // read() into the end of `out`, growing it by up to n bytes.
  Result<std::size_t> readInto(std::string &out, std::size_t n);
  // The body's bytes not read yet.
  std::uint64_t left() const;
  bool done();
  // When the body's next bytes are a range of a file: that range, to be sent as it is and
  // then passed with advance(). Null otherwise.
  const Piece *fileAhead();
  // Moves past the first n bytes of the current piece.
  void advance(std::uint64_t n);

 private:
  // The piece at the cursor; false at the end of the body.
  bool current(Piece &p);

  const Response *resp_;
  Piece piece_;
  std::size_t segment_ = 0;
  std::uint64_t segmentDone_ = 0;
  // Within a multipart segment: 2i is part i's header, 2i+1 its range, 2n the closing line.
  std::size_t part_ = 0;
  std::uint64_t partDone_ = 0;
  bool partBuilt_ = false;
  std::string scratch_;
};

// "Date" header value for now ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once a second.
const std::string &httpDate();

}  // namespace vorn
