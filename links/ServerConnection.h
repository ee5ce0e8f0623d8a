// One accepted client of a ServerSocket: open or closed, with a send that never waits and never
// drops a byte. Pointers to it stay valid until it has left its listener's list and the loop's
// deferred work has run.
//
// It only moves bytes: it receives a bounded chunk each time the system says the socket is
// readable and hands it on byte by byte; what it is given to send goes to the system at once, or
// waits behind bytes the system refused earlier. When its bytes leave is the SocketBatch's call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "LinkClientReader.h"
#include "LinkLoop.h"
#include "NativeSocket.h"
#include "Poller.h"
#include "SocketBatch.h"
#include "WireTap.h"

class ServerSocket;

class ServerConnection : private Poller::Watcher,
                         private SocketBatch::Member,
                         private LinkClientReader::Client {
 public:
  // What a connection needs of the listener that accepted it.
  class Owner {
   public:
    // Whether this connection's bytes drive the link; the others' are read and let go.
    virtual bool WantsBytesOf(const ServerConnection& connection) const = 0;
    virtual void ByteFrom(ServerConnection& connection, std::uint8_t byte) = 0;
    // It has just closed (the peer left, a send failed, too much waits unsent): its disconnect.
    virtual void Closed(ServerConnection& connection) = 0;

   protected:
    ~Owner() = default;
  };

  // More than this waiting unsent closes the connection: a peer that stops reading must not make
  // the tool's memory grow without bound.
  static constexpr std::int64_t kMaxUnsent = std::int64_t{1} << 20;
  // Received bytes taken from the system per readable event: memory stays bounded whatever a
  // peer sends, and other connections get their turn.
  static constexpr std::size_t kReceiveChunk = std::size_t{16} << 10;

  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // True until its disconnect handling begins or its listener drops it.
  bool Connected() const { return m_state == State::Open; }

  // Bytes taken by Send that the system has not taken yet.
  std::int64_t BytesWaiting() const;

  // While handler code runs, the run waits in the batch, in issue order across all connections;
  // otherwise it goes to the system now. A closed connection takes nothing and reports nothing.
  // May run this connection's disconnect handling before it returns (the peer is gone, or more
  // than kMaxUnsent is waiting).
  void Send(std::span<const std::uint8_t> bytes);

 private:
  friend class ServerSocket;

  enum class State : std::uint8_t {
    Open,
    Closed,   // disconnect handling has run; it leaves the list with the loop's deferred work
    Dropped,  // taken from the list by its listener without disconnect handling
  };

  // Takes over an accepted native socket.
  ServerConnection(Owner& owner, LinkLoop& loop, SocketBatch& batch, native::Descriptor descriptor);

  // The port's link client: its readiness is served before strangers'. Followed, while its bytes
  // keep coming the loop's turns wait on its socket alone (LinkClientReader).
  void BecomeLinkClient(bool followed);

  void OnReady(bool readable, bool writable) override;
  bool MayReadFollowed() const override;
  void ReadFollowed(std::ptrdiff_t got, std::span<const std::uint8_t> bytes) override;
  void WriteNow(std::span<const std::uint8_t> bytes) override { Write(bytes); }
  // Receives up to `chunks` chunks, handing each byte on, and meets the end of the stream or a
  // reset with disconnect handling. A short chunk ends it unless untilEmpty, which asks again
  // until the system has nothing. True when something came (bytes, an end, a reset).
  bool Receive(int chunks, bool untilEmpty);
  // What one receive brought, handed on; false when it ended the connection or it was closed.
  bool HandOn(std::ptrdiff_t got, std::span<const std::uint8_t> bytes);
  // What the system already holds for this connection, an end or a reset included.
  void HandlePendingEnds() override;
  // A bystander's bytes are let go a chunk at a time, and it is left alone a moment after each:
  // however much strangers send, the link client's triggers find the thread free.
  void DiscardSome();
  void WatchReads(bool on);
  void Write(std::span<const std::uint8_t> bytes);
  void FlushBacklog();
  void WatchWrites(bool on);
  void Close(TraceEnd why);
  // Taken from the list by its listener; why: for the trace.
  void Drop(TraceEnd why);
  void Shut();  // unwatched, socket closed, backlog emptied, unregistered

  Owner& m_owner;
  LinkLoop& m_loop;
  SocketBatch& m_batch;
  Poller& m_poller;
  LinkLoop::TimerId m_readPause = 0;
  bool m_watchingReads = true;
  native::Descriptor m_descriptor = 0;
  bool m_descriptorOpen = false;
  bool m_watchingWrites = false;
  State m_state = State::Open;
  std::vector<std::uint8_t> m_backlog;  // refused by the system, in order
  std::size_t m_backlogPos = 0;
  WireTap::Client m_traced;  // how a trace names it, set when it is accepted
};
