/*
 * Turns wire events into lines of a text file through a byte ring shared by two threads. The tap's
 * overrides all go through Push, which stamps the time and has Put copy a record into the ring; on
 * the writer's thread Drain formats what has been published and WriteOut passes the text to the
 * file. Only the link side advances m_head and only the writer advances m_tail, so the ring needs
 * no lock; m_wake guards just the stop and pause flags. The destructor stops and joins the writer,
 * which drains the rest and closes the file itself.
 */
#include "WireTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint8_t kWrap = 0xFF;  // the rest of the ring up to its end is unused

// Adds 7 and clears the low three bits: 13 gives 20, then 16; 16 gives 23, then 16 again.
std::size_t align8(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

// u8string gives char8_t in C++20, hence the cast; path::string() on Windows would use the narrow
// code page instead of UTF-8.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  // The two calls take their arguments in opposite order; both fill the caller's tm, not one
  // shared between threads.
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::FILE* openForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
  // Windows paths are wide, so the name is not squeezed through a code page; "b" keeps each '\n' a
  // single byte.
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

}  // namespace

// Copied byte for byte into the ring and back. The fields add up to 8 + 8 + 4 + 4 + 4 * 1 + 4 = 32
// with no padding, which Put asserts against kRecordSize.
struct WireTrace::Record {
  std::int64_t micros = 0;
  std::int64_t count = 0;
  std::uint32_t size = 0;  // bytes that follow
  std::uint32_t client = 0;
  std::uint8_t kind = 0;
  std::uint8_t port = 0;
  char role = 0;
  std::uint8_t why = 0;
  std::uint32_t unused = 0;
};

namespace {
constexpr std::size_t kRecordSize = 32;  // a multiple of 8, as every record's place in the ring
}  // namespace

std::unique_ptr<WireTrace> WireTrace::Open(const std::filesystem::path& path, Options options,
                                           FailureReport onFailure, std::string& why) {
  std::FILE* file = openForWriting(path);
  if (file == nullptr) {
    why = std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, out of std::make_unique's reach; from here on the object owns the
  // file.
  return std::unique_ptr<WireTrace>(
      new WireTrace(path, file, std::move(options), std::move(onFailure)));
}

// The ring reads m_options, so it must stay declared after it. At least four records (128 bytes)
// are kept, so that a bare 32-byte record passes Put's limit of half the ring: a capacity of 100
// becomes 104, then 128.
WireTrace::WireTrace(const std::filesystem::path& path, std::FILE* file, Options options,
                     FailureReport onFailure)
    : m_path(path),
      m_file(file),
      m_options(std::move(options)),
      m_onFailure(std::move(onFailure)),
      m_start(std::chrono::steady_clock::now()),
      m_ring(std::max<std::size_t>(align8(m_options.capacity), 4 * sizeof(Record))),
      m_paused(m_options.writerPaused) {
  m_text = TraceHeaderLine() + "\n# " +
           (m_options.program.empty() ? "korvex-lvs" : m_options.program) + ", started " +
           utcNow() +
           "\n# microseconds since the start, port, client (L: the port's link client, B: a "
           "bystander, by the order accepted), event, data (bytes in hex)\n";
  // Started last: the header text is complete by now, and from here on only the writer touches
  // m_text.
  m_writer = std::thread([this] { WriterLoop(); });
}

WireTrace::~WireTrace() {
  {
    // Set under the mutex that the writer checks it with, so the notification cannot fall between
    // its check and its sleep.
    const std::lock_guard lock(m_wake);
    m_stopping = true;
  }
  m_wakeUp.notify_one();
  m_writer.join();
}

void WireTrace::Resume() {
  {
    const std::lock_guard lock(m_wake);
    m_paused = false;
  }
  m_wakeUp.notify_one();
}

void WireTrace::Connected(const Client& client) {
  // Only Disconnected has a reason to give; PeerClosed in the other events merely fills the field.
  Push(TraceKind::Connect, client.port, &client, TraceEnd::PeerClosed, 0, {});
}

void WireTrace::Disconnected(const Client& client, TraceEnd why) {
  Push(TraceKind::Disconnect, client.port, &client, why, 0, {});
}

void WireTrace::Refused(std::uint8_t port) {
  Push(TraceKind::Refused, port, nullptr, TraceEnd::PeerClosed, 0, {});
}

void WireTrace::Received(const Client& client, std::span<const std::uint8_t> bytes) {
  if (client.link) {
    Push(TraceKind::In, client.port, &client, TraceEnd::PeerClosed, 0, bytes);
  } else {
    Push(TraceKind::InCount, client.port, &client, TraceEnd::PeerClosed,
         static_cast<std::int64_t>(bytes.size()), {});
  }
}

void WireTrace::ReceivedCount(const Client& client, std::size_t count) {
  Push(TraceKind::InCount, client.port, &client, TraceEnd::PeerClosed,
       static_cast<std::int64_t>(count), {});
}

void WireTrace::Sent(const Client& client, std::span<const std::uint8_t> bytes) {
  Push(TraceKind::Out, client.port, &client, TraceEnd::PeerClosed, 0, bytes);
}

void WireTrace::Push(TraceKind kind, std::uint8_t port, const Client* client, TraceEnd why,
                     std::int64_t count, std::span<const std::uint8_t> bytes) {
  // A stale false does no harm: the record stays in the ring and is not formatted.
  if (m_failed.load(std::memory_order_relaxed)) return;
  Record head;
  head.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - m_start)
                    .count();
  const std::int64_t dropped = m_dropped.load(std::memory_order_relaxed);
  if (dropped > 0) {
    // Where the loss was: before this event, the count of those lost.
    Record lost;
    lost.micros = head.micros;
    lost.kind = static_cast<std::uint8_t>(TraceKind::Dropped);
    lost.count = dropped;
    // With no room even for the loss record, this event is lost too (3 becomes 4). It is not tried
    // on its own, since it would then stand in the trace without the gap before it.
    if (!Put(lost, {})) {
      m_dropped.store(dropped + 1, std::memory_order_relaxed);
      return;
    }
    m_dropped.store(0, std::memory_order_relaxed);
  }
  head.kind = static_cast<std::uint8_t>(kind);
  head.port = port;
  if (client != nullptr) {
    head.client = client->number;
    head.role = client->link ? 'L' : 'B';
  }
  head.why = static_cast<std::uint8_t>(why);
  head.count = count;
  head.size = static_cast<std::uint32_t>(bytes.size());
  if (!Put(head, bytes)) {
    // If the loss record went in but the event did not, the count starts again at 1 and is told
    // before the next event that fits.
    m_dropped.store(m_dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

// m_head and m_tail only grow; the place in the ring is their remainder by the capacity, and head
// minus tail is the room in use. A record lies in one piece, never split over the ring's end.
bool WireTrace::Put(const Record& head, std::span<const std::uint8_t> bytes) {
  static_assert(sizeof(Record) == kRecordSize);
  const std::size_t capacity = m_ring.size();
  const std::size_t need = sizeof(Record) + align8(bytes.size());
  // The skipped end is shorter than need, so skip and record together stay below twice need, at
  // most the capacity: an empty ring takes the record wherever the head stands.
  if (need > capacity / 2) return false;
  std::uint64_t at = m_head.load(std::memory_order_relaxed);
  // Pairs with Drain's release: the writer is done with these bytes before they are overwritten.
  const std::uint64_t taken = at - m_tail.load(std::memory_order_acquire);
  std::size_t position = static_cast<std::size_t>(at % capacity);
  const std::size_t toEnd = capacity - position;
  // In a ring of 128 at position 96, a record needing 48 finds 32 to the end: those are skipped,
  // 80 bytes must be free, and it goes to position 0.
  const std::size_t skip = toEnd < need ? toEnd : 0;
  if (capacity - taken < skip + need) return false;
  if (skip > 0) {
    // An end too short for a marker gets none; Drain knows it by its length.
    if (skip >= sizeof(Record)) {
      Record wrap;
      wrap.kind = kWrap;
      std::memcpy(m_ring.data() + position, &wrap, sizeof wrap);
    }
    at += skip;
    position = 0;
  }
  std::memcpy(m_ring.data() + position, &head, sizeof head);
  if (!bytes.empty()) {
    std::memcpy(m_ring.data() + position + sizeof head, bytes.data(), bytes.size());
  }
  // Publishes marker and record in one step: a writer that sees the new head also sees the bytes
  // below it.
  m_head.store(at + need, std::memory_order_release);
  return true;
}

void WireTrace::WriterLoop() {
  // The header too waits for Resume, so that a file that takes nothing is told after the line
  // that says where the trace goes.
  for (;;) {
    bool stopping = false;
    bool paused = false;
    {
      std::unique_lock lock(m_wake);
      m_wakeUp.wait_for(lock, m_options.drainEvery, [this] { return m_stopping; });
      // The flags are copied so that draining and file writes run without the mutex.
      stopping = m_stopping;
      paused = m_paused;
    }
    // Comes before the pause check, so a trace still paused at its end is drained all the same.
    if (stopping) break;
    if (paused || Failed()) continue;
    Drain();
    WriteOut();
  }
  if (Failed()) {
    std::fclose(m_file);
    return;
  }
  Drain();
  // A loss after the last event that fitted has no later event to announce it, so it is told here.
  if (const std::int64_t lost = m_dropped.load(std::memory_order_relaxed); lost > 0) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - m_start)
                            .count();
    AppendTraceLine(m_text, micros, 0, 0, 0, TraceKind::Dropped, TraceEnd::PeerClosed, lost, {});
    m_text += '\n';
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - m_start)
                          .count();
  AppendTraceLine(m_text, micros, 0, 0, 0, TraceKind::End, TraceEnd::PeerClosed, 0, {});
  m_text += '\n';
  const bool written = WriteOut();
  if (std::fclose(m_file) != 0 && written) Fail(std::strerror(errno));
}

bool WireTrace::Drain() {
  const std::size_t capacity = m_ring.size();
  // Read once, so records pushed meanwhile wait for the next pass and a busy link cannot keep this
  // one going.
  const std::uint64_t head = m_head.load(std::memory_order_acquire);
  std::uint64_t tail = m_tail.load(std::memory_order_relaxed);
  if (tail == head) return false;
  while (tail != head) {
    const std::size_t position = static_cast<std::size_t>(tail % capacity);
    const std::size_t toEnd = capacity - position;
    Record record;
    if (toEnd >= sizeof record) std::memcpy(&record, m_ring.data() + position, sizeof record);
    // The length is tested first, because with a short end nothing was read into record. Either
    // way the tail moves to the ring's start: 96 + 32 = 128, position 0.
    if (toEnd < sizeof record || record.kind == kWrap) {
      tail += toEnd;
      continue;
    }
    AppendTraceLine(
        m_text, record.micros, record.port, record.role, record.client,
        static_cast<TraceKind>(record.kind), static_cast<TraceEnd>(record.why), record.count,
        std::span<const std::uint8_t>(m_ring.data() + position + sizeof record, record.size));
    m_text += '\n';
    tail += sizeof record + align8(record.size);
    // Given back record by record, so the link thread gains room while the rest is still being
    // formatted.
    m_tail.store(tail, std::memory_order_release);
  }
  m_tail.store(tail, std::memory_order_release);
  return true;
}

bool WireTrace::WriteOut() {
  if (m_text.empty()) return true;
  // Cleared so that an older error is not reported as the cause.
  errno = 0;
  const std::size_t written = std::fwrite(m_text.data(), 1, m_text.size(), m_file);
  // Without the flush a full disk might show only in a later pass or at fclose.
  const bool complete = written == m_text.size() && std::fflush(m_file) == 0;
  m_text.clear();
  if (!complete) {
    Fail(errno != 0 ? std::strerror(errno) : "the write failed");
    return false;
  }
  return true;
}

void WireTrace::Fail(const std::string& reason) {
  // The exchange lets only the first failure through to the report.
  if (m_failed.exchange(true, std::memory_order_acq_rel)) return;
  if (m_onFailure) {
    m_onFailure("Trace: cannot write " + utf8(m_path) + ": " + reason +
                "; tracing stopped, the link goes on");
  }
}
