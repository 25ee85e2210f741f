/*
 * Plays a scripted client: readNow hands out input up to the end of the current piece, then sets
 * gap_ and reports would_block until waitReadable has passed through the event loop and cleared
 * it. Callers therefore alternate the two, as readSome does. close() and leave() each set a flag
 * and cancel hold_, which wakes a waiting read to look at the flags.
 */
#include "transport/memory_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

MemoryStream::MemoryStream(asio::any_io_executor ex, Client client)
    : ex_(std::move(ex)), client_(std::move(client)), hold_(ex_) {
  // Never expires by itself, so only a cancel ends the wait.
  hold_.expires_at(asio::steady_timer::time_point::max());
  pieceLeft_ = nextPiece();
}

std::size_t MemoryStream::nextPiece() {
  if (client_.pieces.empty()) return client_.input.size();
  std::size_t n = client_.pieces[piece_++ % client_.pieces.size()];
  return n == 0 ? client_.input.size() : n;
}

awaitable<ErrorCode> MemoryStream::waitReadable() {
  if (closed_) co_return asio::error::bad_descriptor;
  // left_ is tested because a cancel wakes only a wait already begun; after leave() a new one
  // would hang.
  if (allRead() && client_.holdOpen && !left_) {
    waiting_ = true;
    co_await hold_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
  } else {
    // The client's next bytes come later: whatever else is ready runs first.
    co_await asio::post(ex_, asio::use_awaitable);
  }
  if (closed_) co_return asio::error::operation_aborted;
  gap_ = false;
  co_return ErrorCode();
}

std::size_t MemoryStream::readNow(asio::mutable_buffer b, ErrorCode &ec) {
  if (closed_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (gap_ || (allRead() && client_.holdOpen && !left_)) {
    ec = asio::error::would_block;
    return 0;
  }
  if (allRead()) {
    ec = asio::error::eof;
    return 0;
  }
  // With 10 bytes of input, pieces {4} and a 3-byte buffer, reads return 3, 1, 4 split as 3 and 1,
  // then 2.
  std::size_t n = std::min({b.size(), pieceLeft_, client_.input.size() - at_});
  std::memcpy(b.data(), client_.input.data() + at_, n);
  at_ += n;
  pieceLeft_ -= n;
  if (pieceLeft_ == 0) {
    pieceLeft_ = nextPiece();
    gap_ = true;
  }
  ec = {};
  return n;
}

awaitable<ErrorCode> MemoryStream::writeAll(asio::const_buffer b) {
  co_await asio::post(ex_, asio::use_awaitable);
  if (closed_) co_return asio::error::bad_descriptor;
  if (sendShut_) co_return asio::error::broken_pipe;
  // The min keeps the unsigned subtraction from wrapping. With limit 10 and 8 bytes kept, writing
  // 5 stores 2 and reports the reset.
  std::size_t room = client_.readLimit - std::min(client_.readLimit, output_.size());
  output_.append(static_cast<const char *>(b.data()), std::min(room, b.size()));
  if (b.size() > room) co_return asio::error::connection_reset;
  co_return ErrorCode();
}

void MemoryStream::close() {
  closed_ = true;
  hold_.cancel();
}

void MemoryStream::leave() {
  left_ = true;
  hold_.cancel();
}

}  // namespace vorn
