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
    // For the one socket whose reads may wait (WaitInReads): blocks in its read up to the
    // socket's own bound and handles what came. False when the bound passed with nothing.
    virtual bool ReadWaiting() { return false; }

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

  // On Linux, while this socket keeps bringing bytes, a wait is its blocking read (one system
  // call where a wait and a read are two); everything else is looked at every few of those reads
  // and whenever one ends empty after its bound. nullptr ends it. Elsewhere nothing changes.
  void WaitInReads(Watcher* watcher, native::Descriptor socket);
  // Whether the next wait may be that read (its last read brought something); false once a read
  // has waited its bound for nothing: the thread is back on its wait without end.
  bool ReadsWaiting() const;

  // Waits up to timeoutMs (negative: without end) and calls the watchers of the ready sockets.
  // True when the wake-up rang meanwhile.
  bool Wait(int timeoutMs);

  // Any thread: ends the current or next Wait early.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
