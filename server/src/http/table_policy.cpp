#include "http/table_policy.hpp"

#include <algorithm>

namespace http::table {

bool may_read_next(std::size_t held) { return held < kHeldAnswers; }

bool turn_over(std::size_t answered) { return answered >= kTurnRequests; }

std::size_t share(std::size_t bound, std::size_t holders) {
  return std::max<std::size_t>(bound / std::max<std::size_t>(holders, 1), 1);
}

bool body_fits(std::uint64_t total, std::uint64_t mine, std::uint64_t more, std::uint64_t bound) {
  return total + more <= bound && mine + more <= bound / kBodyShares;
}

bool stalls(std::uint64_t arrived, Span arriving, bool graced) {
  if (graced && arriving <= kArrivalGrace) return false;
  return arrived * 1'000'000 < kArrivalFloor * static_cast<std::uint64_t>(arriving.count());
}

bool graced_again(Millis ago) { return ago >= kNoGraceAfterStalling; }

std::uint64_t window_rate(std::uint64_t prior, std::uint64_t current, Millis since) {
  // Over the last whole window and the part of the next one gone by: a client that stopped
  // taking sees its rate fall as the time without a byte grows.
  const auto span =
      static_cast<std::uint64_t>(kWindow.count() + std::max<Millis::rep>(since.count(), 0));
  return (prior + current) * 1000 / span;
}

std::optional<Rank> rank(const Place& p, std::size_t share) {
  // 2: waits on nothing its client owes (idle after an answer, lingering, draining) or its
  // client has stopped taking its answer; 1: a request whose client has stopped sending it,
  // or a new connection that sent nothing yet; 0: moving.
  int idleness = 1;
  bool staller = false;
  switch (p.waiting) {
    case Waiting::kIdle:
      // A new connection's first request is on its way as a head is, and so is the next of
      // one just answered.
      idleness = p.still < kPaused ? 0 : p.answered ? 2 : 1;
      break;
    case Waiting::kLinger:
    case Waiting::kDrain:
      idleness = 2;
      break;
    case Waiting::kSend:
    case Waiting::kAcked:
      // Judged by what its client took over seconds, not by its last wait for room.
      idleness = p.rate >= kUsefulRate || p.still < kStalled ? 0 : 2;
      break;
    case Waiting::kTurn:
      idleness = 0;
      break;
    case Waiting::kStream:
      staller = stalls(p.arrived, p.arriving, p.graced);
      idleness = p.still < kStalled ? 0 : 1;
      break;
    case Waiting::kHead:
    case Waiting::kBody:
      staller = stalls(p.arrived, p.arriving, p.graced);
      idleness = p.still < kPaused ? 0 : 1;
      break;
  }
  if (staller) return Rank{true, p.address_holds, idleness, p.still.count()};
  if (idleness == 0 && p.address_holds <= share) return std::nullopt;
  return Rank{false, p.address_holds, idleness, p.still.count()};
}

bool yields_to_own(const Place& p) {
  return (p.waiting == Waiting::kIdle && p.still >= kPaused) || p.waiting == Waiting::kLinger;
}

}  // namespace http::table
