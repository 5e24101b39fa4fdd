// The connection table's rules, case by case: who is closed to make room, what an address may
// hold, and when a request arrives too slowly.
#include "http/table_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace http::table;
using namespace std::chrono_literals;

namespace {

// Both limits are tested on either side of their edge. With kHeldAnswers - 1 answers waiting one
// more request may be read, and with kHeldAnswers none may. A turn is over once kTurnRequests
// requests are counted, not one later.
TEST(TablePolicy, PipelinedRequestsWaitForTheirAnswersAndTheirTurn) {
  EXPECT_TRUE(may_read_next(0));
  EXPECT_TRUE(may_read_next(kHeldAnswers - 1));
  EXPECT_FALSE(may_read_next(kHeldAnswers));
  EXPECT_FALSE(turn_over(kTurnRequests - 1));
  EXPECT_TRUE(turn_over(kTurnRequests));
}

// The share is the bound divided among the holders, so 8192 over 64 gives 128. It never drops
// below one: 448 over 460 would round to zero and gives 1, and so does a bound of zero. No holders
// count as one, which keeps the division defined.
TEST(TablePolicy, Shares) {
  struct Case {
    std::size_t bound, holders, share;
  } cases[] = {
      {8192, 1, 8192}, {8192, 64, 128}, {448, 460, 1}, {448, 0, 448}, {0, 3, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(share(c.bound, c.holders), c.share) << c.holders;
}

// The arguments are the bytes held in all, those held by this address, those asked for, and the
// bound. At 64 MiB an address may hold 8 MiB: 7 MiB plus 1 MiB fits exactly, while one byte on top
// of 8 MiB does not. The last case asks for 11 bytes where 10 are left, so it fails on the total
// though the address holds nothing.
TEST(TablePolicy, BodiesInFlight) {
  constexpr std::uint64_t kBound = 64ull << 20;
  struct Case {
    const char* name;
    std::uint64_t total, mine, more;
    bool fits;
  } cases[] = {
      {"the first body", 0, 0, 1 << 20, true},
      {"up to the address's share", 7ull << 20, 7ull << 20, 1 << 20, true},
      {"past the address's share", 8ull << 20, 8ull << 20, 1, false},
      {"another address beside it", 8ull << 20, 0, 1 << 20, true},
      {"past the bound in all", kBound - 10, 0, 11, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(body_fits(c.total, c.mine, c.more, kBound), c.fits) << c.name;
}

// The floor is in bytes per second over the whole arrival: three times kArrivalFloor in 3 s just
// passes. Because the average covers all the time since the start, 3000 bytes over 20 s make 150 a
// second and stall, however fast the first of them came.
TEST(TablePolicy, ArrivalFloor) {
  struct Case {
    const char* name;
    std::uint64_t arrived;
    Span arriving;
    bool stalls;
  } cases[] = {
      {"within its grace, nothing yet", 0, kArrivalGrace, false},
      {"a byte every 80 ms, past its grace", 40, 3000ms, true},
      {"at the floor", kArrivalFloor * 3, 3000ms, false},
      {"a large head, long ago begun, slower since", 3000, 20000ms, true},
      {"an upload at 2 MB/s", 20'000'000, 10000ms, false},
  };
  for (const auto& c : cases) EXPECT_EQ(stalls(c.arrived, c.arriving), c.stalls) << c.name;

  // An address lately closed for stalling has no grace: its next connection is judged at once.
  EXPECT_TRUE(stalls(2, 80ms, false)) << "a byte every 40 ms, no grace";
  // Two bytes in 80 ms are 25 a second, below the floor, so only the grace saves this connection.
  // Below, 400 bytes in the same time are 5000 a second and need no grace.
  EXPECT_FALSE(stalls(2, 80ms, true)) << "the same within its grace";
  EXPECT_FALSE(stalls(400, 80ms, false)) << "a head arriving in one go, no grace";
  EXPECT_FALSE(graced_again(kNoGraceAfterStalling - 1ms));
  EXPECT_TRUE(graced_again(kNoGraceAfterStalling));
}

// The expected figures fit the two byte counts added up and divided by three seconds plus the time
// given: 300,000 over 3 s and 400,000 over 4 s both make 100,000.
TEST(TablePolicy, WindowRate) {
  EXPECT_EQ(window_rate(300'000, 0, 0ms), 100'000u);
  EXPECT_EQ(window_rate(300'000, 100'000, 1000ms), 100'000u);
  // A client that stopped taking falls below a useful rate as seconds pass without a byte.
  EXPECT_GE(window_rate(300'000, 0, 3000ms), kUsefulRate);
  EXPECT_LT(window_rate(64 << 10, 0, 6000ms), kUsefulRate);
}

// Each case sets only the fields that matter to it and leaves the others at the defaults of Place.
// Two pairs differ in a single respect: the new connection by how long it has been still, and the
// reopened trickler by whether its address has a grace.
TEST(TablePolicy, WhoIsClosedToMakeRoom) {
  constexpr std::size_t kShare = 4;
  struct Case {
    const char* name;
    Place place;
    bool stays;
  } cases[] = {
      {"a head arriving now",
       {.waiting = Waiting::kHead, .address_holds = 1, .arrived = 200},
       true},
      {"a new connection's first moment", {.waiting = Waiting::kIdle, .address_holds = 1}, true},
      {"a new connection that sent nothing",
       {.waiting = Waiting::kIdle, .address_holds = 1, .still = 500ms},
       false},
      {"a trickler that just sent a byte, past its grace",
       {.waiting = Waiting::kBody,
        .address_holds = 1,
        .still = 10ms,
        .arriving = 5000ms,
        .arrived = 60},
       false},
      {"a trickler reopened within its grace",
       {.waiting = Waiting::kBody, .address_holds = 1, .still = 10ms, .arriving = 80ms, .arrived = 2},
       true},
      {"the same, from an address lately closed for stalling",
       {.waiting = Waiting::kBody,
        .address_holds = 1,
        .still = 10ms,
        .arriving = 80ms,
        .arrived = 2,
        .graced = false},
       false},
      {"a body arriving fast",
       {.waiting = Waiting::kBody,
        .address_holds = 1,
        .still = 10ms,
        .arriving = 5000ms,
        .arrived = 500'000},
       true},
      {"an upload moving", {.waiting = Waiting::kStream, .address_holds = 1, .still = 200ms}, true},
      {"a download taken at a useful rate, waiting long for room",
       {.waiting = Waiting::kSend, .address_holds = 1, .still = 1500ms, .rate = 100'000},
       true},
      {"a download its client stopped taking",
       {.waiting = Waiting::kSend, .address_holds = 1, .still = 1500ms, .rate = 100},
       false},
      {"answers waiting to be acknowledged, long",
       {.waiting = Waiting::kAcked, .address_holds = 1, .still = 5000ms},
       false},
      {"a request waiting for its turn", {.waiting = Waiting::kTurn, .address_holds = 1}, true},
      {"a download moving, from an address beyond its share",
       {.waiting = Waiting::kSend, .address_holds = kShare + 1, .rate = 100'000},
       false},
      {"lingering", {.waiting = Waiting::kLinger, .address_holds = 1}, false},
  };
  // An empty rank means the connection may not be closed to make room, so staying is the negation
  // of having a rank. The share of 4 is passed in, which is why an address holding 5 loses even a
  // download that moves well.
  for (const auto& c : cases) EXPECT_EQ(!rank(c.place, kShare), c.stays) << c.name;
}

// A higher rank is closed sooner. The list also fixes which reason outweighs which: an address
// over its share loses a connection idle for 900 ms before a modest address loses one idle for 2
// s.
TEST(TablePolicy, WhoGoesFirst) {
  // Each case is closed before the next.
  const std::vector<std::pair<const char*, Place>> order = {
      {"a trickler",
       {.waiting = Waiting::kBody, .address_holds = 1, .arriving = 5000ms, .arrived = 60}},
      {"an address holding many, idle",
       {.waiting = Waiting::kIdle, .answered = true, .address_holds = 9, .still = 900ms}},
      {"an address holding many, a head paused",
       {.waiting = Waiting::kHead, .address_holds = 9, .still = 900ms, .arrived = 300}},
      {"kept alive and idle",
       {.waiting = Waiting::kIdle, .answered = true, .address_holds = 1, .still = 2s}},
      {"kept alive and idle, more lately",
       {.waiting = Waiting::kIdle, .answered = true, .address_holds = 1, .still = 1s}},
      {"a head paused",
       {.waiting = Waiting::kHead, .address_holds = 1, .still = 300ms, .arrived = 300}},
  };
  // Comparing neighbours is enough, since a strict order between each pair carries over to the
  // whole list.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto before = rank(order[i - 1].second, 4);
    const auto after = rank(order[i].second, 4);
    // Both ranks must exist before they are dereferenced below, so a missing one ends the test
    // here.
    ASSERT_TRUE(before && after) << order[i].first;
    EXPECT_GT(*before, *after) << order[i - 1].first << " before " << order[i].first;
  }
}

// No share is passed, so the answer rests on the place alone. What is being received or sent does
// not yield even after 5 s of stillness, while an idle connection yields once it has been still
// for a while; 10 ms is too short, as a next request may be coming.
TEST(TablePolicy, AnAddressMakesRoomWithItsOwnIdleConnections) {
  struct Case {
    const char* name;
    Place place;
    bool yields;
  } cases[] = {
      {"kept alive and idle", {.waiting = Waiting::kIdle, .answered = true, .still = 30s}, true},
      {"opened and silent", {.waiting = Waiting::kIdle, .still = 2s}, true},
      {"just answered, its next request on its way",
       {.waiting = Waiting::kIdle, .still = 10ms},
       false},
      {"a body arriving", {.waiting = Waiting::kBody, .still = 5s}, false},
      {"an answer on its way", {.waiting = Waiting::kSend, .still = 5s}, false},
      {"lingering", {.waiting = Waiting::kLinger, .still = 1s}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(yields_to_own(c.place), c.yields) << c.name;
}

}  // namespace
