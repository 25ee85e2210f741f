/*
 * Keeps the counters and the waiting queue that decide when a stream may run. A ticket goes from
 * reading through enqueue to waiting and through next to active, and close takes it out from
 * whichever state it is in. The queue is linked through the tickets themselves, so it allocates
 * nothing and owns none of them.
 */
#include "http2/admission.h"

#include <algorithm>
#include <cassert>

namespace vorn::http2 {

Admission::Ticket::~Ticket() { assert(state_ != State::waiting); }

Admission::Admission(const Limits &limits, Clock::time_point now)
    : limits_(limits), resetTokens_(limits.resetBurst), resetSince_(now) {}

bool Admission::chargeHeader(Ticket &t, std::size_t bytes) {
  // Both caps are tested before either count changes; a sum equal to a cap still passes.
  if (t.headerBytes_ + bytes > limits_.headerBytesPerStream ||
      headerBytes_ + bytes > limits_.headerBytes)
    return false;
  t.headerBytes_ += bytes;
  headerBytes_ += bytes;
  return true;
}

bool Admission::enqueue(Ticket &t) {
  // A ticket already queued, running or closed is left alone, so a repeated call cannot link it
  // twice.
  if (t.state_ != Ticket::State::reading) return true;
  if (waiting_ >= limits_.waiting) return false;
  t.state_ = Ticket::State::waiting;
  t.prev_ = tail_;
  t.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &t;
  tail_ = &t;
  ++waiting_;
  return true;
}

Admission::Ticket *Admission::next() {
  if (!head_ || active_ >= limits_.active) return nullptr;
  if (pendingBytes_ >= limits_.pendingBytes && active_ > 0) return nullptr;
  Ticket *t = head_;
  head_ = t->next_;
  (head_ ? head_->prev_ : tail_) = nullptr;
  t->prev_ = t->next_ = nullptr;
  --waiting_;
  t->state_ = Ticket::State::active;
  ++active_;
  return t;
}

void Admission::hold(Ticket &t, std::size_t bytes) {
  // With 900 held in total, 300 of it by this ticket, a new 100 makes 700.
  pendingBytes_ = pendingBytes_ - t.pendingBytes_ + bytes;
  t.pendingBytes_ = bytes;
}

// A second call changes nothing: the state matches no counter and the byte counts are already 0.
void Admission::close(Ticket &t) {
  switch (t.state_) {
    case Ticket::State::waiting:
      (t.prev_ ? t.prev_->next_ : head_) = t.next_;
      (t.next_ ? t.next_->prev_ : tail_) = t.prev_;
      t.prev_ = t.next_ = nullptr;
      --waiting_;
      break;
    case Ticket::State::active:
      --active_;
      break;
    case Ticket::State::reading:
    case Ticket::State::closed:
      break;
  }
  t.state_ = Ticket::State::closed;
  hold(t, 0);
  headerBytes_ -= t.headerBytes_;
  t.headerBytes_ = 0;
}

bool Admission::reset(Clock::time_point now) {
  if (now > resetSince_) {
    auto refills = static_cast<std::size_t>((now - resetSince_) / limits_.resetRefill);
    if (refills > 0) {
      resetTokens_ = std::min(limits_.resetBurst, resetTokens_ + refills);
      // Advances by whole refills to keep the remainder: 100 ms at 30 ms each gives 3 tokens and
      // leaves 10 ms counting.
      resetSince_ += refills * limits_.resetRefill;
    }
  }
  if (resetTokens_ == 0) return false;
  --resetTokens_;
  return true;
}

}  // namespace vorn::http2
