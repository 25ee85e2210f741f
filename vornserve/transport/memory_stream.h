// A connection held in memory, with the operations of the other streams, so that the
// sessions run whole without a socket (the fuzz driver does). What the client sends is given
// at the start and arrives in pieces of the sizes given, each after a trip through the event
// loop; what the server writes is kept. One strand at a time uses it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "transport/streams.h"

namespace vorn {

class MemoryStream {
 public:
  // How the client behaves.
  struct Client {
    std::string input;                // all it sends
    std::vector<std::size_t> pieces;  // the sizes it sends in, taken in turn and repeated
                                      // (none, or 0: all at once)
    // After its last byte the client waits, until leave(), rather than ending its side at once.
    bool holdOpen = false;
    // It reads this many bytes of what the server writes, then resets the connection.
    std::size_t readLimit = std::numeric_limits<std::size_t>::max();
  };

  MemoryStream(boost::asio::any_io_executor ex, Client client);
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;

  boost::asio::any_io_executor executor() const { return ex_; }
  boost::asio::awaitable<ErrorCode> waitReadable();
  std::size_t readNow(boost::asio::mutable_buffer b, ErrorCode &ec);
  boost::asio::awaitable<ErrorCode> writeAll(boost::asio::const_buffer b);
  void shutdownSend() { sendShut_ = true; }
  void close();

  // The client ends its side: a read waiting for it (holdOpen) sees the end of the stream.
  void leave();
  // Whether a read waits for bytes the client holds back (holdOpen, everything read).
  bool waitingForClient() const { return waiting_; }
  // What the server wrote (and the client read), and whether it has stopped sending or
  // closed the connection.
  const std::string &output() const { return output_; }
  std::size_t readLimit() const { return client_.readLimit; }
  bool sendShut() const { return sendShut_ || closed_; }
  bool closed() const { return closed_; }

 private:
  bool allRead() const { return at_ == client_.input.size(); }
  std::size_t nextPiece();

  boost::asio::any_io_executor ex_;
  Client client_;
  boost::asio::steady_timer hold_;  // a read waiting for the client, until leave() or close()
  std::size_t at_ = 0;              // of the input, read so far
  std::size_t piece_ = 0;           // the piece being sent: its index, and what is left of it
  std::size_t pieceLeft_ = 0;
  bool gap_ = false;  // the last piece is read; the next comes after a wait
  bool waiting_ = false;
  bool left_ = false;
  bool sendShut_ = false;
  bool closed_ = false;
  std::string output_;
};

inline MemoryStream &lowest(MemoryStream &s) { return s; }
inline boost::asio::any_io_executor executorOf(MemoryStream &s) { return s.executor(); }
inline void closeBoth(MemoryStream &s) { s.close(); }
inline void shutdownSend(MemoryStream &s) { s.shutdownSend(); }
inline boost::asio::awaitable<ErrorCode> waitReadable(MemoryStream &s) { return s.waitReadable(); }
inline std::size_t readNow(MemoryStream &s, boost::asio::mutable_buffer b, ErrorCode &ec) {
  return s.readNow(b, ec);
}
inline boost::asio::awaitable<ErrorCode> writeAll(MemoryStream &s, boost::asio::const_buffer b) {
  return s.writeAll(b);
}

}  // namespace vorn
