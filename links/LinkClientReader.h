// The link thread's fast read: while the port's link client keeps sending triggers, each turn of
// the loop waits on that one socket and the loop's wake-up instead of on every socket, and reads
// what came at once. The wait is bounded by the clock (a poll with a millisecond timeout), so a
// newcomer, a stranger or a timer waits at most that bound; a posted command or a Stop rings the
// wake-up and ends it at once. Every few reads, and every millisecond, the loop still takes one
// look at everything else (a sweep), so that a link client that never lets up starves nothing.
//
// The socket stays non-blocking: nothing else on it has to take care. Link thread only.
#pragma once

#include <chrono>

#include "NativeSocket.h"

class LinkClientReader {
 public:
  // The followed connection.
  class Client {
   public:
    // Its socket is readable: reads one chunk and handles it. False when nothing came or it may
    // not read now; the reader then leaves it to the loop's wait.
    virtual bool ReadFollowed() = 0;

   protected:
    ~Client() = default;
  };

  enum class Turn {
    Read,   // the link client's bytes came and were handled
    Sweep,  // everything else is due a look: the loop's wait without blocking
    Quiet,  // the bound passed with nothing: the loop's wait as usual; the reader rests
  };

  // How long a turn may keep everything but the link client and the wake-up waiting.
  static constexpr std::chrono::milliseconds kBound{1};
  // Reads in a row, or time, before everything else gets a look again: a sweep costs one system
  // call, so a few dozen replies share one.
  static constexpr int kReadsPerSweep = 32;
  static constexpr std::chrono::microseconds kTimePerSweep{1000};

  // wake: the loop's wake-up, which the reader only watches; the loop's wait takes its rings.
  explicit LinkClientReader(native::Descriptor wake) : m_wake(wake) {}
  LinkClientReader(const LinkClientReader&) = delete;
  LinkClientReader& operator=(const LinkClientReader&) = delete;

  // From now on the turns may follow this client's socket; nullptr (or Forget of it) ends that.
  void Follow(Client* client, native::Descriptor socket);
  void Forget(const Client& client);
  bool Follows(const Client& client) const { return m_client == &client; }
  // The followed client's bytes came through the loop's wait: the next turns may be the reader's.
  void Came(const Client& client);
  // Whether the next turn of the loop is the reader's.
  bool Streaming() const { return m_client != nullptr && m_streaming; }

  // One turn: waits up to the bound (or boundMs, if less and not negative) for the link client's
  // bytes or the wake-up, and reads what came.
  Turn Take(int boundMs);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Ready { Client, Wake, Neither };

  Ready Poll(int timeoutMs) const;

  native::Descriptor m_wake;
  Client* m_client = nullptr;
  native::Descriptor m_socket = 0;
  bool m_streaming = false;  // its last read brought something
  int m_readsSinceSweep = 0;
  Clock::time_point m_sweptAt{};
};
