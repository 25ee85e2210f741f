// Which of an HTTP/2 connection's streams may run, and what the connection may hold for
// them: the bookkeeping alone, apart from the framing. The session reports what happens to
// its streams (header bytes arriving, a request complete, answer bytes held and let go, a
// stream closed or reset) and starts the streams that next() hands it.
//
// - At most `active` streams run a handler or send an answer at once; the others wait, in
//   the order their requests completed, holding no file and no answer. A stream that cannot
//   send (a client that gives no window) keeps its file open, so this also bounds the
//   descriptors one connection holds.
// - Header bytes are capped per request and for all streams of the connection together:
//   HPACK lets a few bytes on the wire stand for many.
// - Answer bytes held in memory for clients that do not read are capped per connection: past
//   the cap no waiting stream is started until some of them have gone (one always may run),
//   and no running answer made as it is sent (a listing) takes on more until then, unless the
//   other streams hold nothing.
// - A closed stream leaves the queue at once, and gives back its place and its bytes.
// - Streams reset (by the client, or by the server for the client's fault) draw on a budget
//   that refills with time; a connection that exhausts it is a flood, to be ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::http2 {

class Admission {
 public:
  struct Limits {
    std::size_t active = 16;
    std::size_t waiting = 250;  // the streams a client may have open (MAX_CONCURRENT_STREAMS)
    std::size_t headerBytesPerStream = 64 * 1024;
    std::size_t headerBytes = 256 * 1024;
    std::size_t pendingBytes = 1024 * 1024;
    // Resets: so many at once, and one more for every `resetRefill` that passes.
    std::size_t resetBurst = 1000;
    std::chrono::milliseconds resetRefill{30};
  };

  // One stream's share, kept in the stream. It must not move while the stream waits.
  class Ticket {
   public:
    explicit Ticket(std::int32_t id) : id_(id) {}
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;
    ~Ticket();  // (only ever destroyed once closed)

    std::int32_t id() const { return id_; }
    bool waiting() const { return state_ == State::waiting; }
    bool active() const { return state_ == State::active; }
    bool closed() const { return state_ == State::closed; }

   private:
    friend class Admission;
    enum class State { reading, waiting, active, closed };
    std::int32_t id_;
    State state_ = State::reading;
    std::size_t headerBytes_ = 0;
    std::size_t pendingBytes_ = 0;
    Ticket *prev_ = nullptr;  // in the waiting queue
    Ticket *next_ = nullptr;
  };

  using Clock = std::chrono::steady_clock;

  Admission() : Admission(Limits{}) {}
  explicit Admission(const Limits &limits, Clock::time_point now = Clock::now());
  Admission(const Admission &) = delete;
  Admission &operator=(const Admission &) = delete;

  // A header field of `bytes` for the stream's request; false when it would pass a cap (the
  // stream is to be reset; nothing is charged).
  bool chargeHeader(Ticket &t, std::size_t bytes);
  // The stream's request is complete: it waits for its turn. False when the queue is full,
  // which a client can only bring about by flooding (the connection is to be ended).
  bool enqueue(Ticket &t);
  // The next waiting stream that may start now, marked as running; null when none may.
  Ticket *next();
  // Answer bytes the stream holds in memory from now on (replacing what it held: 0 once its
  // answer has left nghttp2 whole).
  void hold(Ticket &t, std::size_t bytes);
  // Whether the stream's answer may take on more memory: the other streams hold less than
  // the cap.
  bool mayGrow(const Ticket &t) const {
    return pendingBytes_ - t.pendingBytes_ < limits_.pendingBytes;
  }
  // The stream is closed, however: it leaves the queue, or gives back its place, and all the
  // bytes it had.
  void close(Ticket &t);
  // A stream was reset for the client's doing, at `now`; false when the connection has reset
  // more than its budget allows (to be ended as a flood).
  bool reset(Clock::time_point now = Clock::now());

  std::size_t activeCount() const { return active_; }
  std::size_t waitingCount() const { return waiting_; }
  std::size_t headerBytes() const { return headerBytes_; }
  std::size_t pendingBytes() const { return pendingBytes_; }

 private:
  Limits limits_;
  std::size_t active_ = 0;
  std::size_t waiting_ = 0;
  std::size_t headerBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  Ticket *head_ = nullptr;  // the waiting queue, oldest first
  Ticket *tail_ = nullptr;
  std::size_t resetTokens_;
  Clock::time_point resetSince_;
};

}  // namespace vorn::http2
