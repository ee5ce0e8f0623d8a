// The link thread's fast read: while the port's link client keeps sending triggers, each turn of
// the loop is a read of that one socket that waits, instead of the wait over every socket and a
// read after it: one system call a reply. The wait is bounded by the clock and by the loop's
// posted work: on Linux the socket is in blocking mode while followed, and a timer signal (every
// millisecond while following) or a post (LinkLoop::Post) ends a read that waits; elsewhere a poll
// on that socket and the loop's wake-up with a millisecond timeout does. Every 32 reads, and every
// millisecond, the loop takes one look at everything else (a sweep), so a newcomer, a stranger or
// a timer waits at most that long, and a link client that never lets up starves nothing.
//
// Only this class reads the followed socket waiting; every other call on any socket passes
// "don't wait" (NativeSocket), so the socket's blocking mode concerns no one else.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "NativeSocket.h"

class LinkClientReader {
 public:
  // The followed connection.
  class Client {
   public:
    // Whether its bytes may be handled now (it is open, wanted, and no handler is running).
    virtual bool MayReadFollowed() const = 0;
    // What one read brought, as native::Receive says it (bytes, 0 at the end, kBroken).
    virtual void ReadFollowed(std::ptrdiff_t got, std::span<const std::uint8_t> bytes) = 0;

   protected:
    ~Client() = default;
  };

  enum class Turn {
    Read,   // the link client's bytes came and were handled
    Sweep,  // everything else is due a look: the loop's wait without blocking
    Quiet,  // the link client was quiet for a whole bound: the loop's wait as usual; it rests
  };

  static constexpr std::chrono::milliseconds kBound{1};
  static constexpr int kReadsPerSweep = 32;
  static constexpr std::size_t kChunk = std::size_t{16} << 10;

  // wake: the loop's wake-up, which the reader only watches where it polls; posted: whether the
  // loop has posted work waiting (a read does not begin to wait then).
  LinkClientReader(native::Descriptor wake, const std::atomic<bool>& posted);
  ~LinkClientReader();
  LinkClientReader(const LinkClientReader&) = delete;
  LinkClientReader& operator=(const LinkClientReader&) = delete;

  // From now on the turns may follow this client's socket; Forget of it ends that.
  void Follow(Client& client, native::Descriptor socket);
  void Forget(const Client& client);
  // The followed client's bytes came through the loop's wait: the next turns may be the reader's.
  void Came(const Client& client);
  // Whether the next turn of the loop is the reader's.
  bool Streaming() const { return m_client != nullptr && m_streaming; }

  // One turn: a read of the link client that waits up to the bound, or until work is posted.
  Turn Take();

  // Any thread, after the posted flag is set: ends a read that waits now.
  void Interrupt();

 private:
  using Clock = std::chrono::steady_clock;

  bool StartFollowing(native::Descriptor socket);
  void StopFollowing();
  // A new stretch of following: the count and the clock of the sweep rule start again; with arm,
  // the timer's period too.
  void NewPeriod(bool arm);
  // Back to the loop's wait without end until the client's bytes come through it again.
  void Rest();
  // A read that may wait: bytes, 0, kBroken, or kWouldBlock when it was ended without any.
  std::ptrdiff_t ReadWaiting();

  native::Descriptor m_wake;
  const std::atomic<bool>& m_posted;
  Client* m_client = nullptr;
  native::Descriptor m_socket = 0;
  bool m_streaming = false;  // its last read brought something
  int m_readsSinceSweep = 0;
  bool m_cameSinceSweep = false;
  Clock::time_point m_sweptAt{};
  std::array<std::uint8_t, kChunk> m_buffer{};

 public:
  struct Signals;  // Linux: the link thread's timer, and whether its read may wait now

 private:
  Signals* m_signals = nullptr;
  std::atomic<Signals*> m_signalsForOthers{nullptr};  // for Interrupt, from any thread
};
