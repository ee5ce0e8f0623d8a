/*
 * Replays a recorded trace line by line and judges whether the transfer in it kept to the
 * protocol. Run parses the lines and hands each event on: zero bytes from port 5's link client
 * count as triggers and add the bytes they call for to the session's queue, while bytes sent out
 * go through a WireChecker for their content and are then taken off that queue to check their
 * order across the ports. An init sequence opens a new session, and later events belong to the
 * newest one. The first failure stops the replay; the verdict then comes from one chosen session.
 */
#include "TraceChecker.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>

#include "TraceFormat.h"
#include "WireChecker.h"

namespace {

constexpr std::uint8_t kFirstInitByte = 0x5F;
constexpr std::int32_t kPairBytes = 2;
// A frame's port-5 part: one pair for each of its acknowledgements, owed after the frame's port-6
// bytes.
constexpr std::int32_t kFrameTail = WireChecker::kAcksPerFrame * kPairBytes;

// Bytes one port owes, in the order the protocol sends them across the ports.
struct Owed {
  // In the queue, neighbouring entries have different ports and byte counts above zero: owe()
  // merges equal neighbours and Out() removes an entry that reaches zero.
  int port = 0;
  std::int32_t bytes = 0;
};

// Two views of the same traffic: wire judges the content of the bytes, owed their order between
// ports. Both advance with each trigger and each send, so a change to one must keep the other in
// step.
struct Session {
  int number = 0;
  std::size_t line = 0;
  std::int64_t micros = 0;
  WireChecker wire;
  std::deque<Owed> owed;
  // Frames queued so far, not frames outstanding: it does not go down when a frame arrives, so it
  // can be held against the image's total.
  std::int32_t framesOwed = 0;
  // Trigger n's time is at index n - 1.
  std::vector<std::int64_t> triggerTimes;
  std::int32_t answered = 0;
  // Stays -1 until a trigger is answered, so that even a wait of 0 microseconds is recorded.
  std::int64_t longestWait = -1;
  std::int32_t longestTrigger = 0;
  std::int64_t longestAt = 0;
  std::string ended;  // a link client that left before the end
  bool lost = false;  // events were dropped: nothing after can be checked

  // Merging matters when triggers are pipelined: three plain answers in a row become one entry of
  // 6 bytes on port 5, which sends of any size may then use up.
  void owe(int port, std::int32_t bytes) {
    if (!owed.empty() && owed.back().port == port) {
      owed.back().bytes += bytes;
    } else {
      owed.push_back({port, bytes});
    }
  }

  void oweFrame() {
    owe(6, WireChecker::kFrameSize);
    owe(5, kFrameTail);
    ++framesOwed;
  }

  // What the controller sends for the n-th trigger since the init sequence, in its order.
  void oweAnswer(std::int32_t trigger) {
    if (trigger == 1) {
      owe(5, 1);
      owe(6, 1);
      owe(5, kPairBytes);
    } else if (trigger < WireChecker::kHeaderTrigger) {
      owe(5, kPairBytes);
    } else if (trigger == WireChecker::kHeaderTrigger) {
      oweFrame();
    } else {
      // The pair is queued before a frame that the same trigger releases, so the frame's port-6
      // bytes are accepted only after it.
      owe(5, kPairBytes);
      // Until a header has given the block total there is no limit on frames; afterwards no frame
      // is owed past the last block, though further triggers still owe their pairs.
      const std::int32_t frames = wire.blockTotal() < 0
                                      ? std::numeric_limits<std::int32_t>::max()
                                      : wire.blocksOnWire() * WireChecker::kFramesPerBlock;
      // A new frame falls due each time kAcksPerFrame more triggers have followed the header
      // trigger, that is, once the previous frame is fully acknowledged.
      if ((trigger - WireChecker::kHeaderTrigger) % WireChecker::kAcksPerFrame == 0 &&
          framesOwed < frames) {
        oweFrame();
      }
    }
  }

  // The division drops a block still under way: with a header and eight data frames to a block, 17
  // frames give 17 / 9 = 1.
  std::int32_t blocksReceived() const {
    return wire.framesReceived() / WireChecker::kFramesPerBlock;
  }

  std::string progress() const {
    if (wire.blockTotal() < 0) {
      return "before the first block (" + std::to_string(wire.triggersSent()) +
             (wire.triggersSent() == 1 ? " trigger)" : " triggers)");
    }
    return "after block " + std::to_string(blocksReceived()) + " of " +
           std::to_string(wire.blocksOnWire());
  }
};

std::string portOwing(const Owed& owed) {
  return std::to_string(owed.bytes) + (owed.bytes == 1 ? " byte" : " bytes") + " on port " +
         std::to_string(owed.port);
}

class Checker {
 public:
  explicit Checker(std::int32_t fileSize) : m_fileSize(fileSize) {}

  TraceCheck Run(std::string_view text);

 private:
  void Event(const TraceEvent& event, std::size_t line);
  void Out(const TraceEvent& event, std::size_t line);
  void In(const TraceEvent& event);
  // Keeps only the first failure, as later ones may just follow from it. A non-empty m_error also
  // ends Run's loop.
  void Fail(std::size_t line, std::int64_t micros, const std::string& text) {
    if (!m_error.empty()) return;
    m_error = "line " + std::to_string(line) + ", " + TraceSeconds(micros) + ": " + text;
  }

  std::int32_t m_fileSize;
  std::string m_error;
  std::vector<std::string> m_report;
  // Held by pointer, so a Session keeps its address when the vector grows.
  std::vector<std::unique_ptr<Session>> m_sessions;
  std::int64_t m_bytesBefore = 0;  // sent before the first init sequence
  std::int64_t m_lastMicros = 0;
  bool m_ended = false;
};

TraceCheck Checker::Run(std::string_view text) {
  TraceCheck result;
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      // A last line without its end was cut off where the file was.
      m_report.push_back("the trace's last line is cut off: '" + std::string(text.substr(at)) +
                         "'");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Also taken when the text has no line end at all, because an unfinished line is not added to
  // lines.
  if (lines.empty() || !TraceHeaderVersion(lines[0])) {
    result.error = "not a trace of korvex-lvs: its first line is not \"" + TraceHeaderLine() + "\"";
    return result;
  }
  const int version = *TraceHeaderVersion(lines[0]);
  if (version > kTraceVersion) {
    result.error = "the trace is of version " + std::to_string(version) +
                   ", written by a later korvex-lvs; this lvs-loader reads versions 1 to " +
                   std::to_string(kTraceVersion);
    return result;
  }
  std::size_t events = 0;
  // Index 0 is the header, so events start at 1; messages use index + 1 to count lines from 1.
  for (std::size_t index = 1; index < lines.size() && m_error.empty(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    std::string why;
    const std::optional<TraceEvent> event = ParseTraceLine(line, why);
    if (!event) {
      // A line that can't be parsed has no time of its own, so the failure carries the last good
      // event's.
      Fail(index + 1, m_lastMicros,
           "the trace is damaged: " + why + ": '" + std::string(line) + "'");
      break;
    }
    if (m_ended) {
      Fail(index + 1, event->micros, "the trace goes on after its end line");
      break;
    }
    // Equal times pass: several events may share one microsecond.
    if (event->micros < m_lastMicros) {
      Fail(index + 1, event->micros,
           "the time goes back from " + TraceSeconds(m_lastMicros) + ": lines out of order");
      break;
    }
    m_lastMicros = event->micros;
    ++events;
    Event(*event, index + 1);
  }
  // Put in front because a cut-off last line may already be in the report, while the event count
  // is known only now.
  m_report.insert(m_report.begin(), "trace: version " + std::to_string(version) + ", " +
                                        std::to_string(events) + " events over " +
                                        TraceSeconds(m_lastMicros));
  if (m_bytesBefore > 0) {
    m_report.push_back(std::to_string(m_bytesBefore) +
                       " bytes went out before the first init sequence (the trace began inside a "
                       "session): not checked");
  }
  result.sessions = static_cast<int>(m_sessions.size());
  // Picks the last session that has triggers, or the last of all if none has. With 0, 500 and 0
  // triggers the second is judged, so a fresh init sequence at the end doesn't hide the transfer
  // before it.
  const Session* judged = nullptr;
  for (const auto& session : m_sessions) {
    if (session->wire.triggersSent() > 0 || judged == nullptr || judged->wire.triggersSent() == 0) {
      judged = session.get();
    }
  }
  for (const auto& session : m_sessions) {
    std::string line = "session " + std::to_string(session->number) + ": init sequence at " +
                       TraceSeconds(session->micros) + " (line " + std::to_string(session->line) +
                       "), " + std::to_string(session->wire.triggersSent()) + " triggers, ";
    line += session->wire.complete() ? "complete" : session->progress();
    if (!session->ended.empty()) line += "; " + session->ended;
    if (session.get() != m_sessions.back().get()) line += "; then a new init sequence";
    m_report.push_back(line);
  }
  if (judged == nullptr) {
    result.error = m_error.empty() ? "no init sequence in the trace: no session to check" : m_error;
    result.report = m_report;
    return result;
  }
  // Filled in before the verdict, so a failed check still returns the counts and the image as far
  // as they got.
  const WireChecker& wire = judged->wire;
  result.complete = wire.complete();
  result.blockTotal = wire.blockTotal();
  result.blocksOnWire = wire.blocksOnWire();
  result.blocksReceived = judged->blocksReceived();
  result.triggers = wire.triggersSent();
  result.bytes5 = wire.received(5);
  result.bytes6 = wire.received(6);
  result.longestWaitMicros = judged->longestWait;
  result.longestWaitTrigger = judged->longestTrigger;
  result.longestWaitAt = judged->longestAt;
  result.image = wire.image();
  result.report = m_report;
  if (!m_error.empty()) {
    result.error = m_error;
    return result;
  }
  // A complete transfer passes even without an end line; that is only reported. An error found
  // anywhere in the trace has already been returned above.
  if (result.complete) {
    if (!m_ended) {
      result.report.push_back("the trace has no end line: the program did not close it");
    }
    result.ok = true;
    return result;
  }
  // The causes are tried in order, and the first that fits is given. A missing end line comes
  // first, since what looks like a silent controller or emulator may then just be where the
  // recording stops.
  const std::string where = judged->progress();
  if (!m_ended) {
    result.error =
        "the trace is cut short (it has no end line: the program did not close it, or "
        "the file was cut) " +
        where;
  } else if (!judged->ended.empty()) {
    result.error = judged->ended + ", " + where;
  } else if (judged->answered < wire.triggersSent()) {
    // With 12 triggers sent and 11 answered, trigger 12 is the one named, and its time is at index
    // 11.
    const std::int32_t trigger = judged->answered + 1;
    result.error = "the controller did not answer trigger " + std::to_string(trigger) + " (at " +
                   TraceSeconds(judged->triggerTimes[static_cast<std::size_t>(trigger - 1)]) +
                   "), " + where;
  } else if (wire.triggersSent() == 0) {
    result.error = "the emulator sent no trigger after the init sequence at " +
                   TraceSeconds(judged->micros) + ": nothing was transferred";
  } else {
    result.error = "the emulator stopped " + where + " (its last trigger, the " +
                   std::to_string(wire.triggersSent()) + "th, at " +
                   TraceSeconds(judged->triggerTimes.back()) + "; the trace ends at " +
                   TraceSeconds(m_lastMicros) + ")";
  }
  return result;
}

void Checker::Event(const TraceEvent& event, std::size_t line) {
  Session* const session = m_sessions.empty() ? nullptr : m_sessions.back().get();
  switch (event.kind) {
    case TraceKind::Out:
      Out(event, line);
      return;
    case TraceKind::In:
      In(event);
      return;
    // Only a link client's departure before completion counts, and the first one is kept; leaving
    // after a complete transfer is normal.
    case TraceKind::Disconnect:
      if (session != nullptr && event.role == 'L' && session->ended.empty() &&
          !session->wire.complete()) {
        session->ended = "port " + std::to_string(event.port) + "'s link client L" +
                         std::to_string(event.client) + " left (" +
                         std::string(TraceEndName(event.why)) + ") at " +
                         TraceSeconds(event.micros);
      }
      return;
    case TraceKind::Dropped:
      if (session != nullptr) session->lost = true;
      Fail(line, event.micros,
           std::to_string(event.count) +
               " events were lost here (the trace's buffer was full): the session cannot be "
               "checked past them");
      return;
    case TraceKind::End:
      m_ended = true;
      return;
    // Other kinds change no session, though Run has already counted them and moved the clock on.
    default:
      return;
  }
}

void Checker::In(const TraceEvent& event) {
  if (event.port != 5 || event.role != 'L' || m_sessions.empty()) return;
  Session& session = *m_sessions.back();
  if (session.lost) return;
  for (const std::uint8_t byte : event.bytes) {
    if (byte != 0) continue;  // only zero bytes move the controller
    // Counted first, because oweAnswer takes the trigger's number starting from 1. An event with
    // three zero bytes makes three triggers with the same time.
    session.wire.noteTriggersSent(1);
    session.triggerTimes.push_back(event.micros);
    session.oweAnswer(session.wire.triggersSent());
  }
}

void Checker::Out(const TraceEvent& event, std::size_t line) {
  if (event.role != 'L') {
    Fail(line, event.micros,
         "port " + std::to_string(event.port) + ": bytes sent to a bystander, B" +
             std::to_string(event.client) + ", not to the port's link client");
    return;
  }
  Session* session = m_sessions.empty() ? nullptr : m_sessions.back().get();
  // The byte opens a session only if none exists or the current one has its whole port-5 init
  // part; inside an unfinished init sequence it is ordinary content. The event that opens a
  // session is then checked below as that session's first bytes.
  const bool init =
      event.port == 5 && event.bytes.front() == kFirstInitByte &&
      (session == nullptr || session->wire.initReceived(5) >= WireChecker::initLength(5));
  if (init) {
    auto next = std::make_unique<Session>();
    next->number = static_cast<int>(m_sessions.size()) + 1;
    next->line = line;
    next->micros = event.micros;
    if (m_fileSize >= 0) next->wire.expectFileSize(m_fileSize);
    // The init sequence's twelve sends: 5, 6, 7, seven on 5, 7, 5.
    next->owe(5, 1);
    next->owe(6, 1);
    next->owe(7, 1);
    next->owe(5, 7);
    next->owe(7, 1);
    next->owe(5, 1);
    m_sessions.push_back(std::move(next));
    session = m_sessions.back().get();
  }
  if (session == nullptr) {
    m_bytesBefore += static_cast<std::int64_t>(event.bytes.size());
    return;
  }
  if (session->lost) return;
  // Content is checked before order, so a wrong byte is reported as such. The count can exceed the
  // stored list, hence the substitute text below.
  const std::int32_t failuresBefore = session->wire.failureCount();
  session->wire.receive(event.port, event.bytes);
  if (session->wire.failureCount() > failuresBefore) {
    const auto& failures = session->wire.failures();
    const auto first = static_cast<std::size_t>(failuresBefore);
    Fail(line, event.micros,
         first < failures.size() ? failures[first].text : std::string("a difference"));
    return;
  }
  std::int32_t left = static_cast<std::int32_t>(event.bytes.size());
  // A send may cover part of an entry, but not run on into another port's. With 1 byte owed on
  // port 5, then 1 on port 6, a 2-byte send on port 5 uses up the first entry and fails at the
  // second.
  while (left > 0 && !session->owed.empty()) {
    Owed& first = session->owed.front();
    if (first.port != event.port) {
      Fail(line, event.micros,
           "port " + std::to_string(event.port) + ": sent while " + portOwing(first) +
               " that come first were still owed (the order of the sends across the ports)");
      return;
    }
    const std::int32_t taken = std::min(left, first.bytes);
    first.bytes -= taken;
    left -= taken;
    if (first.bytes == 0) session->owed.pop_front();
  }
  // One send can complete several pipelined triggers, so this goes on until one is still open.
  // Each wait runs from the trigger to the send that completed its answer; on a tie the earlier
  // trigger stays the longest.
  while (session->answered < session->wire.triggersSent() &&
         session->wire.answered(session->answered + 1)) {
    const std::int64_t since = session->triggerTimes[static_cast<std::size_t>(session->answered)];
    ++session->answered;
    if (event.micros - since > session->longestWait) {
      session->longestWait = event.micros - since;
      session->longestTrigger = session->answered;
      session->longestAt = since;
    }
  }
}

}  // namespace

// A Checker holds the state of one replay, so each call makes its own. A negative fileSize leaves
// the file-size check out.
TraceCheck CheckTrace(std::string_view text, std::int32_t fileSize) {
  return Checker(fileSize).Run(text);
}

std::string TraceSeconds(std::int64_t micros) {
  char text[40];
  // The fraction is padded to six digits: 1050000 gives "1.050000 s".
  std::snprintf(text, sizeof text, "%lld.%06lld s", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  return text;
}
