#pragma once
// The connection table's rules, decided from plain numbers the engine measures: who is closed
// when the table is full, each address's share of the table and of the bodies in flight, the
// floor on the rate at which a request arrives, and how much of a pipelining client's work one
// connection holds. The engine (connection.cpp) only measures and carries them out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

namespace http::table {

using Millis = std::chrono::milliseconds;
// Times measured on connections, fine enough to tell apart connections opened in one burst.
using Span = std::chrono::microseconds;

// Answers handed to a connection's socket that its client has not acknowledged yet: with this
// many, its next request is not read until the client takes some, as a proxy serving pipelined
// requests one by one reads the next only once the last is out.
inline constexpr std::size_t kHeldAnswers = 4;
// Requests a connection's turn answers before the other connections have theirs.
inline constexpr std::size_t kTurnRequests = 8;

// Whether a connection holding `held` unacknowledged answers may have its next request read.
bool may_read_next(std::size_t held);
// Whether a connection that answered `answered` requests in this turn lets the others go first.
bool turn_over(std::size_t answered);

// An address's share of `bound`, shared among the `holders` addresses holding part of it
// (the one asking counted): never less than one.
std::size_t share(std::size_t bound, std::size_t holders);

// Bodies gathered before their request is served (read whole by their routes): one address
// (or forwarded client) holds at most this part of what they may hold in all.
inline constexpr std::uint64_t kBodyShares = 8;
// Whether `more` bytes of a body fit, with `total` held in all and `mine` by its address.
bool body_fits(std::uint64_t total, std::uint64_t mine, std::uint64_t more, std::uint64_t bound);

// A request's head, or its body, arriving slower than this (bytes a second, on average since
// it began) once its grace is over is a staller: closed first when the table makes room.
inline constexpr std::uint64_t kArrivalFloor = 256;
inline constexpr Millis kArrivalGrace{2000};
// `graced`: whether the grace applies. An address whose connection was closed for stalling has
// none for a while: a client that opens a new connection each time one is closed would
// otherwise hold every place of a full table with connections forever within their grace.
bool stalls(std::uint64_t arrived, Span arriving, bool graced = true);
inline constexpr Millis kNoGraceAfterStalling{30000};
// Whether an address last closed for stalling `ago` has its grace again.
bool graced_again(Millis ago);

// What an answer's client took, over the window now filling and the one before it (bytes a
// second): at this rate or more it is a download in use, never closed for a staller.
inline constexpr Millis kWindow{3000};
inline constexpr std::uint64_t kUsefulRate = 8 * 1024;
// `prior`: taken in the last whole window; `current`: in the one begun `since` ago.
std::uint64_t window_rate(std::uint64_t prior, std::uint64_t current, Millis since);

// A client that has sent or taken nothing for this long has stopped.
inline constexpr Millis kStalled{1000};
// A head or a small body comes in one go: one that has paused this long waits on its client.
inline constexpr Millis kPaused{100};

// What a watched connection waits for.
enum class Waiting {
  kIdle,    // its next request (or its first)
  kHead,    // the rest of a request's head
  kBody,    // the rest of a body gathered before its request is served
  kStream,  // the next piece of a body its route takes as it comes (an upload)
  kDrain,   // the rest of a body nobody reads
  kLinger,  // its end, after an answer that left a body unread
  kSend,    // room in its socket for more of its answer
  kAcked,   // its client to acknowledge answers already sent, before its next request is read
  kTurn,    // its turn: its next request is here
};

// A connection as the table sees it when it makes room.
struct Place {
  Waiting waiting = Waiting::kIdle;
  bool answered = false;          // it has had an answer of its own
  std::size_t address_holds = 0;  // connections its address (or forwarded client) holds
  Span still{0};                  // since its client last sent or took anything
  Span arriving{0};               // since its request's head, or its body, began arriving
  std::uint64_t arrived = 0;      // of that head or body, so far
  std::uint64_t rate = 0;         // what its client took of its answer (window_rate)
  bool graced = true;             // its arrival has its grace (see stalls)
};

// Higher is closed first: stallers, then the address holding the most, then what waits on
// nothing its client owes, then the longest still.
using Rank = std::tuple<bool, std::size_t, int, Span::rep>;
// Its rank when the table makes room; none while it moves along within its address's share.
std::optional<Rank> rank(const Place& p, std::size_t share);

// Whether, at its address's limit, a new connection from that address closes this one of its
// own (idle between requests) rather than being turned away; the longest still goes first.
bool yields_to_own(const Place& p);

}  // namespace http::table
