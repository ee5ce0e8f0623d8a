// Says when a socket has something to read: bytes, an end or a reset, a client to accept.
//
// Each turn of the event loop the system pays a little for every descriptor the loop waits on, and
// a transfer is one turn per reply. So on Linux, on the application's thread, the quiet sockets
// (listeners, idle clients) share one epoll set that the loop sees as a single descriptor, and the
// few sockets that last brought bytes (MarkBusy) are watched on their own, so that their wake-ups
// cost no extra call. Elsewhere, and wherever the set cannot take a socket, each has a notifier of
// its own.
#pragma once

#include <cstdint>

#include "NativeSocket.h"

class QObject;
class QSocketNotifier;
class SharedReadSet;

class ReadWatch {
 public:
  class Reader {
   public:
    // Runs on the event loop while the socket has something to read and the watch is enabled.
    // It may disable or destroy this watch, or any other, but not delete the watch's owner.
    virtual void OnSocketReadable() = 0;

   protected:
    ~Reader() = default;
  };

  // Enabled at once. `owner` (the reader's object) is the parent of a notifier it may need.
  ReadWatch(native::Descriptor socket, Reader& reader, QObject* owner);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Off before the socket closes, so that nothing watches a number the system may hand out again.
  void SetEnabled(bool enabled);
  bool Enabled() const { return m_enabled; }

  // The socket carries traffic now: it is watched on its own, and past three so the one that has
  // been so longest goes back to the shared set. Cheap when it is already so.
  void MarkBusy() {
    if (m_mode == Mode::Shared) MakeAlone();
  }

  // Whether the loop waits on this socket's own descriptor (tests).
  bool WatchedAlone() const { return m_mode != Mode::Shared; }
  // Whether this thread's quiet sockets share one descriptor (tests).
  static bool SharesHere();

 private:
  friend class SharedReadSet;

  enum class Mode : std::uint8_t {
    Own,     // a notifier of its own for good: no shared set here, or it refused the socket
    Shared,  // in the shared set (while enabled)
    Alone,   // the one busy socket: its own notifier, out of the set
  };

  void MakeAlone();
  void UseOwnNotifier(bool enabled);

  native::Descriptor m_socket;
  Reader& m_reader;
  QObject* m_owner;
  QSocketNotifier* m_notifier = nullptr;
  SharedReadSet* m_set = nullptr;  // while shared or alone
  std::uint64_t m_id = 0;          // its key in the set while registered there
  Mode m_mode = Mode::Own;
  bool m_enabled = true;
};
