// HTTP/2 admission without a connection: which streams run, in what order, what waits, and
// what a connection may hold.
#include "http2/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vorn::http2 {
namespace {

using Ticket = Admission::Ticket;

// Tickets for streams 1, 3, 5, ... as a connection would have them.
std::vector<std::unique_ptr<Ticket>> tickets(int n) {
  std::vector<std::unique_ptr<Ticket>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Ticket>(2 * i + 1));
  return out;
}

// The IDs next() hands out until it hands out none.
std::vector<std::int32_t> drain(Admission &a) {
  std::vector<std::int32_t> ids;
  while (Ticket *t = a.next()) ids.push_back(t->id());
  return ids;
}

void closeAll(Admission &a, std::vector<std::unique_ptr<Ticket>> &ts) {
  for (auto &t : ts) a.close(*t);
}

TEST(Admission, RunsSoManyAtOnceInArrivalOrderAndTheRestWait) {
  Admission a(Admission::Limits{.active = 3});
  auto ts = tickets(6);
  for (int i : {4, 0, 5, 1, 2, 3}) ASSERT_TRUE(a.enqueue(*ts[static_cast<std::size_t>(i)]));
  EXPECT_EQ(drain(a), (std::vector<std::int32_t>{9, 1, 11}));
  EXPECT_EQ(a.activeCount(), 3u);
  EXPECT_EQ(a.waitingCount(), 3u);
  // A running stream that closes gives its place to the oldest waiting one.
  a.close(*ts[0]);
  EXPECT_EQ(drain(a), (std::vector<std::int32_t>{3}));
  // A waiting stream that closes leaves the queue at once, wherever it stands in it.
  a.close(*ts[3]);
  EXPECT_EQ(a.waitingCount(), 1u);
  a.close(*ts[4]);
  a.close(*ts[5]);
  EXPECT_EQ(drain(a), (std::vector<std::int32_t>{5}));
  EXPECT_EQ(a.waitingCount(), 0u);
  closeAll(a, ts);
  EXPECT_EQ(a.activeCount(), 0u);
}

TEST(Admission, ClosingTheHeadTheTailOrTheOnlyWaitingStreamKeepsTheQueueWhole) {
  for (int which : {0, 1, 2}) {
    Admission a(Admission::Limits{.active = 1});
    auto ts = tickets(4);
    for (auto &t : ts) a.enqueue(*t);
    ASSERT_EQ(a.next(), ts[0].get());  // 3, 5, 7 wait
    a.close(*ts[static_cast<std::size_t>(1 + which)]);
    a.close(*ts[0]);
    std::vector<std::int32_t> left;
    while (Ticket *t = a.next()) {
      left.push_back(t->id());
      a.close(*t);
    }
    std::vector<std::int32_t> want;
    for (int i = 1; i < 4; ++i)
      if (i != 1 + which) want.push_back(2 * i + 1);
    EXPECT_EQ(left, want) << which;
    closeAll(a, ts);
  }
}

TEST(Admission, AnswerBytesInMemoryHoldBackWaitingStreamsButNeverAll) {
  Admission a(Admission::Limits{.active = 4, .pendingBytes = 1000});
  auto ts = tickets(4);
  for (auto &t : ts) a.enqueue(*t);
  ASSERT_EQ(a.next(), ts[0].get());
  a.hold(*ts[0], 1000);  // an answer of 1,000 bytes the client does not read
  EXPECT_EQ(a.next(), nullptr);
  a.hold(*ts[0], 0);  // its last frame is out
  ASSERT_EQ(a.next(), ts[1].get());
  a.hold(*ts[1], 5000);
  EXPECT_EQ(a.pendingBytes(), 5000u);
  a.close(*ts[1]);  // closed: its bytes go with it
  EXPECT_EQ(a.pendingBytes(), 0u);
  a.close(*ts[0]);
  // With nothing running, one stream may start whatever is held.
  ASSERT_EQ(a.next(), ts[2].get());
  a.hold(*ts[2], 1 << 20);
  EXPECT_EQ(a.next(), nullptr);
  a.close(*ts[2]);
  EXPECT_EQ(a.next(), ts[3].get());
  closeAll(a, ts);
}

TEST(Admission, ARunningAnswerGrowsOnlyWhileTheOthersHoldLessThanTheCap) {
  Admission a(Admission::Limits{.active = 4, .pendingBytes = 1000});
  auto ts = tickets(3);
  for (auto &t : ts) a.enqueue(*t);
  for (auto &t : ts) ASSERT_EQ(a.next(), t.get());
  a.hold(*ts[0], 600);
  EXPECT_TRUE(a.mayGrow(*ts[0]));  // what it holds itself does not count
  EXPECT_TRUE(a.mayGrow(*ts[1]));
  a.hold(*ts[1], 399);
  EXPECT_TRUE(a.mayGrow(*ts[2]));  // 999 held by the others
  a.hold(*ts[1], 400);
  EXPECT_FALSE(a.mayGrow(*ts[2]));
  EXPECT_TRUE(a.mayGrow(*ts[0]) && a.mayGrow(*ts[1]));
  a.hold(*ts[0], 0);  // let go of what it held
  EXPECT_TRUE(a.mayGrow(*ts[2]));
  a.hold(*ts[0], 5000);
  EXPECT_FALSE(a.mayGrow(*ts[2]));
  a.close(*ts[0]);
  EXPECT_TRUE(a.mayGrow(*ts[2]));
  closeAll(a, ts);
}

TEST(Admission, HeaderBytesAreCappedPerRequestAndPerConnection) {
  Admission a(Admission::Limits{.headerBytesPerStream = 100, .headerBytes = 250});
  auto ts = tickets(3);
  EXPECT_TRUE(a.chargeHeader(*ts[0], 60));
  EXPECT_FALSE(a.chargeHeader(*ts[0], 41)) << "over the request's cap";
  EXPECT_TRUE(a.chargeHeader(*ts[0], 40));
  EXPECT_TRUE(a.chargeHeader(*ts[1], 100));
  EXPECT_FALSE(a.chargeHeader(*ts[2], 51)) << "over the connection's cap";
  EXPECT_TRUE(a.chargeHeader(*ts[2], 50));
  EXPECT_EQ(a.headerBytes(), 250u);
  a.close(*ts[1]);  // a closed stream's fields no longer count
  EXPECT_EQ(a.headerBytes(), 150u);
  EXPECT_TRUE(a.chargeHeader(*ts[2], 50));
  closeAll(a, ts);
  EXPECT_EQ(a.headerBytes(), 0u);
}

TEST(Admission, TheQueueHasACapAndAClosedOrRepeatedRequestIsNotQueued) {
  Admission a(Admission::Limits{.active = 1, .waiting = 2});
  auto ts = tickets(4);
  EXPECT_TRUE(a.enqueue(*ts[0]));
  EXPECT_TRUE(a.enqueue(*ts[1]));
  EXPECT_FALSE(a.enqueue(*ts[2])) << "a full queue";
  EXPECT_TRUE(a.enqueue(*ts[0])) << "already queued: nothing changes";
  EXPECT_EQ(a.waitingCount(), 2u);
  a.close(*ts[3]);
  EXPECT_TRUE(a.enqueue(*ts[3]));
  EXPECT_EQ(a.waitingCount(), 2u) << "a closed stream is never queued";
  closeAll(a, ts);
}

TEST(Admission, ResetsDrawOnABudgetThatRefillsWithTime) {
  auto t0 = Admission::Clock::time_point{};
  Admission a(Admission::Limits{.resetBurst = 5, .resetRefill = std::chrono::milliseconds(100)},
              t0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.reset(t0)) << i;
  EXPECT_FALSE(a.reset(t0));
  EXPECT_FALSE(a.reset(t0 + std::chrono::milliseconds(99)));
  EXPECT_TRUE(a.reset(t0 + std::chrono::milliseconds(100)));
  EXPECT_FALSE(a.reset(t0 + std::chrono::milliseconds(150)));
  // A long quiet spell refills no more than the burst.
  auto later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.reset(later)) << i;
  EXPECT_FALSE(a.reset(later));
}

}  // namespace
}  // namespace vorn::http2
