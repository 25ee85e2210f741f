// The Unix stream socket between the client library and inidb, and its framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pruvo/wire.h"
#include "result.h"
#include "unique_fd.h"

namespace vorn::wennet {

// Connects to the Unix socket at `path`; gives the descriptor (close-on-exec), or fails with
// the errno (ENAMETOOLONG when the path does not fit a socket address).
VORN_STANDIN_EXPORT Result<UniqueFd> ConnectUnix(const std::string &path);

// Writes all of `data` to a blocking socket, without SIGPIPE.
VORN_STANDIN_EXPORT Result<> SendAll(int fd, std::string_view data);

// Finishes the message and sends it as one frame.
VORN_STANDIN_EXPORT Result<> SendFrame(int fd, pruvo::Writer &&message);

// Reads one whole frame's body from a blocking socket. Fails on end of stream, an error or a
// frame longer than `max_body`.
VORN_STANDIN_EXPORT Result<std::string> ReadFrame(int fd, uint32_t max_body);

// Cuts a byte stream into frame bodies.
class VORN_STANDIN_EXPORT FrameAssembler {
 public:
  explicit FrameAssembler(uint32_t max_body) : max_(max_body) {}
  void Feed(const char *data, size_t n) { buf_.append(data, n); }
  enum class Next { kFrame, kNeedMore, kTooLarge };
  // kFrame fills *body with the next body; kTooLarge when the announced length exceeds
  // the limit (the stream cannot be resynchronised after that).
  Next Pop(std::string *body);
  // Bytes of an unfinished frame are waiting.
  bool Partial() const { return buf_.size() > off_; }
  // The memory the assembler holds for unfinished frames.
  size_t Held() const { return buf_.capacity(); }
  uint32_t Announced() const;  // length of the frame being read, when its prefix is in

 private:
  std::string buf_;
  size_t off_ = 0;
  uint32_t max_;
};

}  // namespace vorn::wennet
