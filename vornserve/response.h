// The response a handler produces, collected while it runs and sent once it returns: status,
// header map, and the body as memory bytes and file ranges in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http.h"

namespace vorn {

struct BodySegment {
  std::shared_ptr<File> file;  // null: bytes [offset, offset + length) of Response::bytes
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Kept per connection (HTTP/1) or per stream (HTTP/2) and reset for each request, so that
// its buffers are reused.
class Response : public ResponseWriter {
 public:
  void reset(bool head);

  HeaderMap &Header() override { return header_; }
  std::size_t Write(std::string_view data) override;
  void WriteHeader(int code) override;
  void WriteFile(std::shared_ptr<File> file, std::uint64_t offset,
                 std::uint64_t length) override;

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
};

// "Date" header value for now ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once a second.
const std::string &httpDate();

}  // namespace vorn
