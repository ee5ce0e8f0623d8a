#include "ServerConnection.h"

#include <array>
#include <chrono>

#include "SocketBatch.h"

namespace {

// Before a newer client is handled: enough to meet an end behind what a loader normally sends.
constexpr int kReportedChunks = 16;
// A bystander's share: this much at a time, then a pause, 6.4 MB/s each at most. Its end comes
// behind what it left unsent (the system lets a sender queue a few MB), so the share says how soon
// a stranger that flooded and left is met: within a second.
constexpr std::size_t kBystanderChunk = std::size_t{64} << 10;
constexpr std::chrono::milliseconds kBystanderPause{10};

}  // namespace

ServerConnection::ServerConnection(Owner& owner, LinkLoop& loop, SocketBatch& batch,
                                   native::Descriptor descriptor)
    : m_owner(owner),
      m_loop(loop),
      m_batch(batch),
      m_poller(loop.Sockets()),
      m_descriptor(descriptor),
      m_descriptorOpen(true) {
  m_poller.Add(m_descriptor, *this, true, false);
  m_batch.Register(*this);
}

ServerConnection::~ServerConnection() { Shut(); }

void ServerConnection::BecomeLinkClient(bool followed) {
  if (!m_descriptorOpen) return;
  m_poller.ServeFirst(m_descriptor, true);
  if (followed) m_loop.LinkClientReads().Follow(*this, m_descriptor);
}

bool ServerConnection::MayReadFollowed() const {
  return m_state == State::Open && m_batch.Idle() && m_owner.WantsBytesOf(*this);
}

void ServerConnection::ReadFollowed(std::ptrdiff_t got, std::span<const std::uint8_t> bytes) {
  {
    SocketBatch::Busy busy(m_batch);
    HandOn(got, bytes);
  }
  m_batch.RunIfIdle();
}

std::int64_t ServerConnection::BytesWaiting() const {
  return static_cast<std::int64_t>(m_backlog.size() - m_backlogPos);
}

void ServerConnection::Send(std::span<const std::uint8_t> bytes) {
  if (m_state != State::Open || bytes.empty()) return;
  if (m_batch.Idle()) {
    Write(bytes);
  } else {
    m_batch.Queue(*this, bytes);
  }
}

void ServerConnection::OnReady(bool readable, bool writable) {
  if (m_state != State::Open) return;
  if (writable && m_watchingWrites) {
    FlushBacklog();
    m_batch.RunIfIdle();  // a disconnect it brought about may have queued sends
    if (m_state != State::Open) return;
  }
  if (readable && m_batch.Idle() && !m_owner.WantsBytesOf(*this)) {
    DiscardSome();
    m_batch.RunIfIdle();  // a disconnect it brought about may have queued sends
    return;
  }
  if (readable && m_batch.Idle()) {
    // One chunk per wake-up: the wait reports the socket again while more is there, so a flood
    // takes its turn with the other sockets.
    if (Receive(1, false) && m_state == State::Open) m_loop.LinkClientReads().Came(*this);
    m_batch.RunIfIdle();
  }
}

bool ServerConnection::Receive(int chunks, bool untilEmpty) {
  SocketBatch::Busy busy(m_batch);
  std::array<std::uint8_t, kReceiveChunk> buffer;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    const std::ptrdiff_t got = native::Receive(m_descriptor, buffer);
    if (got == native::kWouldBlock) return chunk > 0;
    if (!HandOn(got, std::span(buffer).first(got > 0 ? static_cast<std::size_t>(got) : 0))) {
      return true;
    }
    if (static_cast<std::size_t>(got) < buffer.size() && !untilEmpty) return true;
  }
  return true;
}

bool ServerConnection::HandOn(std::ptrdiff_t got, std::span<const std::uint8_t> bytes) {
  if (got <= 0) {
    // The end of the stream or a reset: what came before it was handed on first.
    Close(got == 0 ? TraceEnd::PeerClosed : TraceEnd::PeerReset);
    return false;
  }
  if (WireTap* const tap = m_loop.Tap()) tap->Received(m_traced, bytes);
  // Only the port's link client drives the link; what others send is read and let go, so that
  // a stray client cannot break a transfer under way.
  if (m_owner.WantsBytesOf(*this)) {
    for (std::size_t i = 0; i < bytes.size() && m_state == State::Open; ++i) {
      m_owner.ByteFrom(*this, bytes[i]);
    }
  }
  return m_state == State::Open;  // its handling may have closed or dropped it
}

void ServerConnection::HandlePendingEnds() {
  // On to the system's "nothing more": an end behind a few last bytes must be met too. Only the
  // link client's end decides who the next client of the link is; a bystander's can wait.
  if (m_state == State::Open && m_owner.WantsBytesOf(*this)) Receive(kReportedChunks, true);
}

void ServerConnection::DiscardSome() {
  thread_local std::array<std::uint8_t, kBystanderChunk> scratch;  // written, never read
  std::ptrdiff_t got = 0;
  {
    SocketBatch::Busy busy(m_batch);
    got = native::Discard(m_descriptor, scratch);
    if (got == native::kWouldBlock) return;
    if (got <= 0) {
      Close(got == 0 ? TraceEnd::PeerClosed : TraceEnd::PeerReset);
      return;
    }
    if (WireTap* const tap = m_loop.Tap())
      tap->ReceivedCount(m_traced, static_cast<std::size_t>(got));
  }
  WatchReads(false);
  m_readPause = m_loop.StartTimer(kBystanderPause, [this] {
    m_readPause = 0;
    WatchReads(true);
  });
}

void ServerConnection::WatchReads(bool on) {
  if (m_watchingReads == on || !m_descriptorOpen) return;
  m_watchingReads = on;
  m_poller.Change(m_descriptor, on, m_watchingWrites);
}

void ServerConnection::Write(std::span<const std::uint8_t> bytes) {
  if (m_state != State::Open) return;
  if (m_backlogPos < m_backlog.size()) {
    // Behind bytes the system refused before: these may not overtake them.
    m_backlog.insert(m_backlog.end(), bytes.begin(), bytes.end());
    if (BytesWaiting() > kMaxUnsent) {
      Close(TraceEnd::TooMuchUnsent);
      return;
    }
    FlushBacklog();
    return;
  }
  const std::ptrdiff_t sent = native::Send(m_descriptor, bytes);
  if (sent == native::kBroken) {
    Close(TraceEnd::SendFailed);
    return;
  }
  const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  if (WireTap* const tap = m_loop.Tap(); tap != nullptr && taken > 0) {
    tap->Sent(m_traced, bytes.first(taken));
  }
  if (taken == bytes.size()) return;
  m_backlog.assign(bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
  m_backlogPos = 0;
  if (BytesWaiting() > kMaxUnsent) {
    Close(TraceEnd::TooMuchUnsent);
    return;
  }
  WatchWrites(true);
}

void ServerConnection::FlushBacklog() {
  if (m_state != State::Open) return;
  const std::span<const std::uint8_t> waiting =
      std::span<const std::uint8_t>(m_backlog).subspan(m_backlogPos);
  if (!waiting.empty()) {
    const std::ptrdiff_t sent = native::Send(m_descriptor, waiting);
    if (sent == native::kBroken) {
      Close(TraceEnd::SendFailed);
      return;
    }
    if (sent > 0) {
      if (WireTap* const tap = m_loop.Tap()) {
        tap->Sent(m_traced, waiting.first(static_cast<std::size_t>(sent)));
      }
      m_backlogPos += static_cast<std::size_t>(sent);
    }
  }
  if (m_backlogPos == m_backlog.size()) {
    // Give the memory back: a peer that once stalled must not keep a megabyte.
    std::vector<std::uint8_t>().swap(m_backlog);
    m_backlogPos = 0;
  } else if (m_backlogPos >= m_backlog.size() / 2) {
    m_backlog.erase(m_backlog.begin(),
                    m_backlog.begin() + static_cast<std::ptrdiff_t>(m_backlogPos));
    m_backlogPos = 0;
  }
  // Only while the system has refused part of it: the wait then says when it takes more.
  WatchWrites(m_backlogPos < m_backlog.size());
}

void ServerConnection::WatchWrites(bool on) {
  if (m_watchingWrites == on || !m_descriptorOpen) return;
  m_watchingWrites = on;
  m_poller.Change(m_descriptor, m_watchingReads, on);
}

void ServerConnection::Close(TraceEnd why) {
  m_state = State::Closed;
  Shut();
  if (WireTap* const tap = m_loop.Tap()) tap->Disconnected(m_traced, why);
  {
    SocketBatch::Busy busy(m_batch);
    m_owner.Closed(*this);
  }
  m_batch.RunIfIdle();
}

void ServerConnection::Drop(TraceEnd why) {
  if (WireTap* const tap = m_loop.Tap(); tap != nullptr && m_state == State::Open) {
    tap->Disconnected(m_traced, why);
  }
  m_state = State::Dropped;
  Shut();
}

void ServerConnection::Shut() {
  // Unwatched before the socket closes, so that nothing watches a number the system may hand out
  // again.
  m_loop.CancelTimer(m_readPause);
  m_readPause = 0;
  m_loop.LinkClientReads().Forget(*this);
  if (m_descriptorOpen) {
    m_poller.Remove(m_descriptor);
    native::Close(m_descriptor);
    m_batch.Unregister(*this);
  }
  m_descriptorOpen = false;
  m_watchingWrites = false;
  std::vector<std::uint8_t>().swap(m_backlog);
  m_backlogPos = 0;
}
