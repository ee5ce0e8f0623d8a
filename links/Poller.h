// The system's wait for the link thread: which sockets can be read or written, plus one wake-up
// that any thread may ring. epoll on Linux, WSAPoll on Windows, poll elsewhere; level-triggered, so
// a socket with bytes left unread is reported again on the next wait.
#pragma once

#include <cstdint>
#include <memory>

#include "NativeSocket.h"

class Poller {
 public:
  class Watcher {
   public:
    // The socket is readable (bytes, an end, a reset, a client to accept) or writable. It may
    // remove this or any other watch, but must not destroy the poller.
    virtual void OnReady(bool readable, bool writable) = 0;

   protected:
    ~Watcher() = default;
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Link thread only. A socket is watched by one watcher at a time; Remove before it is closed.
  void Add(native::Descriptor socket, Watcher& watcher, bool read, bool write);
  void Change(native::Descriptor socket, bool read, bool write);
  void Remove(native::Descriptor socket);
  // Sockets served first among those one wait reports (a link client's trigger must not queue
  // behind a crowd of strangers); the rest in the system's order.
  void ServeFirst(native::Descriptor socket, bool first);

  // Waits up to timeoutMs (negative: without end) and calls the watchers of the ready sockets.
  // True when the wake-up rang meanwhile.
  bool Wait(int timeoutMs);

  // Any thread: ends the current or next Wait early.
  void Wake();
  // What Wake rings, for a wait of the link thread's own that a ring must end too; only Wait
  // takes the rings.
  native::Descriptor WakeDescriptor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
