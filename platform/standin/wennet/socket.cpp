/*
 * Connects to a Unix socket and moves length-prefixed frames over it. SendFrame and ReadFrame
 * block until a whole frame has gone through or the socket fails. FrameAssembler does the same
 * cutting for a reader that takes bytes as they come: feed it what was received, then call Pop
 * until it no longer gives a frame.
 */
#include "wennet/socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "unique_fd.h"

namespace vorn::wennet {
namespace {

uint32_t Be32(const char *p) {
  // Plain char may be signed, and a byte from 0x80 up would then spread its sign over the higher
  // bits.
  auto u = reinterpret_cast<const unsigned char *>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

Result<> ReadAll(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoFailure(errno);
    // The peer closing is a failure even before the first byte, since the caller still needs n of
    // them.
    if (r == 0) return failure("end of stream");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Result<UniqueFd> ConnectUnix(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves a zero byte after the copied path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos)
    return errnoFailure(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoFailure(errno);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errnoFailure(errno);  // the connect's: taken before the descriptor closes
  return fd;
}

Result<> SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoFailure(errno);
    if (r == 0) return failure("the socket took nothing");
    // A send may take only part of the data, and the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

Result<> SendFrame(int fd, pruvo::Writer &&message) { return SendAll(fd, message.finish()); }

Result<std::string> ReadFrame(int fd, uint32_t max_body) {
  char len[4];
  if (Result<> got = ReadAll(fd, len, 4); !got) return got.error();
  uint32_t n = Be32(len);
  // Checked before the body is allocated, so an announced length cannot claim more memory than the
  // cap.
  if (n > max_body) return failure("frame of " + std::to_string(n) + " bytes is over the cap");
  std::string body(n, '\0');
  if (Result<> got = ReadAll(fd, body.data(), n); !got) return got.error();
  return body;
}

uint32_t FrameAssembler::Announced() const {
  // Zero also stands for a frame with an empty body.
  return buf_.size() - off_ >= 4 ? Be32(buf_.data() + off_) : 0;
}

namespace {

// Empties the buffer, giving back the memory of a large frame once it is done.
void Reset(std::string &buf, size_t &off) {
  off = 0;
  // A cleared string keeps its capacity, so a large one is swapped for a new string instead.
  if (buf.capacity() > 64 * 1024)
    std::string().swap(buf);
  else
    buf.clear();
}

}  // namespace

FrameAssembler::Next FrameAssembler::Pop(std::string *body) {
  // Two frames of 9 bytes each, of which 12 bytes have come: the first Pop gives 5 body bytes and
  // sets off_ to 9, the second finds 3 bytes, too few for a prefix, and asks for more.
  size_t avail = buf_.size() - off_;
  if (avail < 4) {
    if (off_ > 0 && avail == 0) Reset(buf_, off_);
    return Next::kNeedMore;
  }
  uint32_t n = Be32(buf_.data() + off_);
  if (n > max_) return Next::kTooLarge;
  if (avail - 4 < n) {
    // Keep the buffer from growing without bound at the front.
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    // Room for the whole frame at once: no doubling past what it announced.
    buf_.reserve(4 + size_t(n));
    return Next::kNeedMore;
  }
  body->assign(buf_, off_ + 4, n);
  off_ += 4 + n;
  if (off_ == buf_.size()) Reset(buf_, off_);
  return Next::kFrame;
}

}  // namespace vorn::wennet
