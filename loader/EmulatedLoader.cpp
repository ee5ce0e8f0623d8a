/*
 * Plays the loader's side of a transfer over three TCP connections, indexes 0 to 2 standing for
 * ports 5 to 7. It takes in the init sequence, then sends zero bytes on port 5 as triggers, and
 * hands what it receives to m_checker, which says how many triggers may go and when all is
 * complete. Init, the pipelined transfer and the quiet time run in an event loop driven by
 * readPort, pump and watchdog; lock-step uses blocking waits. The order is connectAll, awaitInit,
 * transfer, as in run. The first fault stands: it ends the phase and is thrown once the wait is
 * over, not inside a handler.
 */
#include "EmulatedLoader.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace {

// Both the watchdog's interval and the longest single wait in lock-step, so it bounds how late a
// stop request or a silence is noticed.
constexpr int kWatchdogMs = 25;
constexpr std::int32_t kReadChunk = 16384;
constexpr std::int32_t kZeroChunk = 4096;
constexpr std::array<char, kZeroChunk> kZeros{};

// The port numbers the checker and the messages use; the TCP ports really connected to are in
// m_options.ports.
int portOf(int index) { return index + 5; }

std::int64_t nanos(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// Whole seconds are given as such, anything else in milliseconds: 5000 is "5 s", 1500 is "1500
// ms".
std::string seconds(std::int32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

EmulatedLoader::EmulatedLoader(LoaderOptions options)
    : m_options(std::move(options)),
      m_loop(std::make_unique<QEventLoop>()),
      m_context(std::make_unique<QObject>()),
      m_watchdog(std::make_unique<QTimer>()) {
  m_watchdog->setInterval(kWatchdogMs);
  QObject::connect(m_watchdog.get(), &QTimer::timeout, m_context.get(), [this] { watchdog(); });
}

// The sockets are cut off while the object is still whole, so none of their signals can reach
// members already destroyed.
EmulatedLoader::~EmulatedLoader() {
  m_watchdog->stop();
  disconnectAll();
}

std::string EmulatedLoader::endpoint(int index) const {
  return m_options.host.toStdString() + ":" +
         std::to_string(m_options.ports[static_cast<std::size_t>(index)]);
}

void EmulatedLoader::connectAll() {
  for (int index = 0; index < 3; ++index) connectPort(index);
}

// Blocks for up to connectTimeoutMs. The old connection goes first and the new one is stored only
// when it stands, so after a throw the place in m_sockets is empty, which readPort and
// startSession allow for.
void EmulatedLoader::connectPort(int index) {
  dropPort(index);
  auto socket = std::make_unique<QTcpSocket>();
  // Unbuffered: reads and writes go straight to the socket, without toggling its notifiers.
  socket->connectToHost(m_options.host, m_options.ports[static_cast<std::size_t>(index)],
                        QIODevice::ReadWrite | QIODevice::Unbuffered);
  if (!socket->waitForConnected(m_options.connectTimeoutMs)) {
    const bool refused = socket->error() == QAbstractSocket::ConnectionRefusedError;
    const std::string text =
        "cannot connect to " + endpoint(index) + ": " + socket->errorString().toStdString();
    socket->abort();
    throw LoaderError(refused ? LoaderError::Kind::Refused : LoaderError::Kind::Connect, text);
  }
  // Each answer is a few bytes that the controller waits on; Nagle would hold them back.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Hooked up only once connected: a failed connect is told by the exception alone and does not
  // also become the session's fault.
  QObject::connect(socket.get(), &QTcpSocket::readyRead, m_context.get(),
                   [this, index] { readPort(index, true); });
  QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, m_context.get(),
                   [this, index](QAbstractSocket::SocketError error) {
                     // A blocking wait that ran out of time says so here; the link is still fine.
                     if (error == QAbstractSocket::SocketTimeoutError) return;
                     // Looked up by index at the time of the signal; the place is empty until
                     // connectPort has stored the socket.
                     const QTcpSocket* socket = m_sockets[static_cast<std::size_t>(index)].get();
                     const std::string why =
                         socket ? socket->errorString().toStdString() : std::string("closed");
                     // Recorded before the last bytes are read, so that the ended connection stays
                     // the fault whatever those bytes bring.
                     fault(LoaderError::Kind::Closed, "port " + std::to_string(portOf(index)) +
                                                          ": the connection to " + endpoint(index) +
                                                          " ended: " + why);
                     readPort(index, false);  // what came before the end is still checked
                   });
  m_sockets[static_cast<std::size_t>(index)] = std::move(socket);
}

void EmulatedLoader::dropPort(int index) {
  auto& socket = m_sockets[static_cast<std::size_t>(index)];
  if (!socket) return;
  // The signals are cut before the abort, or dropping a connection on purpose could come back as a
  // fault. One call does it because m_context is the receiver of them all.
  socket->disconnect(m_context.get());
  socket->abort();
  socket.reset();
}

void EmulatedLoader::reconnect(int port) {
  if (port < 5 || port > 7) throw LoaderError(LoaderError::Kind::Usage, "no such port");
  connectPort(port - 5);
}

void EmulatedLoader::disconnectAll() {
  for (int index = 0; index < 3; ++index) dropPort(index);
}

// Starts the counts over without touching the connections, so several sessions can follow each
// other on the same sockets.
void EmulatedLoader::startSession() {
  m_checker = WireChecker{};
  // A negative size means that none is known to check against.
  if (m_options.fileSize >= 0) m_checker.expectFileSize(m_options.fileSize);
  m_answered = 0;
  m_coveredOn5 = 0;
  m_completionTrigger = -1;
  m_reportedFrames = 0;
  m_replyNanos.clear();
  m_elapsedNanos = 0;
  m_faulted = false;
  m_fault.clear();
  m_triggersSentSoFar = 0;
  for (int index = 0; index < 3; ++index) {
    // What take set aside after the last session's final answer is the beginning of this one. It
    // is emptied out first and given straight to the checker.
    const std::vector<std::uint8_t> kept = std::exchange(m_nextSession[index], {});
    if (!kept.empty()) m_checker.receive(portOf(index), kept);
  }
  // Checked after the reset, so that result() no longer describes the old session even if this
  // throws.
  for (int index = 0; index < 3; ++index) {
    const QTcpSocket* socket = m_sockets[static_cast<std::size_t>(index)].get();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
      throw LoaderError(LoaderError::Kind::Closed,
                        "port " + std::to_string(portOf(index)) + " is not connected");
    }
  }
}

// Bytes kept from the session before may already complete the sequence; the wait's first pump then
// ends the phase without entering the loop.
void EmulatedLoader::awaitInit() {
  startSession();
  m_phase = Phase::Init;
  waitForPhaseEnd();
}

void EmulatedLoader::transfer(std::int32_t stopAfterTrigger) {
  if (m_faulted) throw LoaderError(m_faultKind, m_fault);
  if (!m_checker.initComplete()) {
    throw LoaderError(LoaderError::Kind::Usage, "the transfer needs the init sequence first");
  }
  // Negative means no limit. Otherwise the transfer ends without a fault once that many triggers
  // are answered.
  m_stopAfter = stopAfterTrigger;
  if (!m_options.pipelined) {
    m_phase = Phase::LockStep;
    runLockStep();
    // Reached without a fault when the trigger limit ended the run: there is no end of transfer
    // yet, so no watch for strays either.
    if (m_faulted || !m_checker.complete()) {
      m_phase = Phase::Idle;
      if (m_faulted) throw LoaderError(m_faultKind, m_fault);
      return;
    }
  }
  // Pipelined, the whole transfer; in lock-step only the watch for strays after the end.
  m_phase = Phase::Transfer;
  // After a finished lock-step run, the first pump finds the checker complete and goes on to the
  // quiet time.
  waitForPhaseEnd();
}

// Sends one trigger, blocks until it is answered, and repeats. Each return leaves either a fault,
// a complete transfer or the limit reached; transfer tells them apart.
void EmulatedLoader::runLockStep() {
  m_sinceActivity.start();
  for (;;) {
    if (m_abort) return fault(LoaderError::Kind::Aborted, "the loader was asked to stop");
    faultIfDesynced();
    if (m_faulted) return;
    reportProgress();
    if (m_checker.complete()) return noteCompletion(std::chrono::steady_clock::now());
    std::int32_t target = m_checker.sendableTriggers();
    // With 100 sendable and a limit of 40, the target is 40, and the loop returns once 40 are
    // answered.
    if (m_stopAfter >= 0) target = std::min(target, m_stopAfter);
    if (m_answered >= target) return;
    sendTriggers(1);
    const std::int32_t trigger = m_checker.triggersSent();
    if (!awaitAnswer(trigger)) return;
    ++m_answered;
    // The round trip of this one trigger: sendTriggers set m_sentAt just before writing it.
    m_replyNanos.push_back(nanos(std::chrono::steady_clock::now() - m_sentAt));
    // Waiting on one port at a time leaves strays on the others unread; look before each trigger
    // that brings a frame (and through the handshake), so a stray is still named where it stands.
    const bool frameNext = trigger < WireChecker::kHeaderTrigger ||
                           (trigger - WireChecker::kHeaderTrigger) % WireChecker::kAcksPerFrame ==
                               WireChecker::kAcksPerFrame - 1;
    if (frameNext) {
      readPort(1, false);
      readPort(2, false);
    }
  }
}

// True once the checker counts the trigger as answered; false means that a fault has been recorded
// and the caller must stop.
bool EmulatedLoader::awaitAnswer(std::int32_t trigger) {
  while (!m_checker.answered(trigger)) {
    faultIfDesynced();
    if (m_faulted) return false;
    if (m_abort) {
      fault(LoaderError::Kind::Aborted, "the loader was asked to stop");
      return false;
    }
    // Measures silence, not the age of the trigger: bytes on any port start it again.
    const qint64 silent = m_sinceActivity.elapsed();
    if (m_options.replyTimeoutMs >= 0 && silent > m_options.replyTimeoutMs) {
      fault(LoaderError::Kind::Timeout,
            "no answer for " + seconds(m_options.replyTimeoutMs) + ": " + pendingText());
      return false;
    }
    // Port 5 answers every trigger; port 6 only when a frame is due.
    const int index = m_checker.received(5) < m_checker.expected(5, trigger) ? 0 : 1;
    QTcpSocket* socket = m_sockets[static_cast<std::size_t>(index)].get();
    qint64 wait = kWatchdogMs;
    if (m_options.replyTimeoutMs >= 0) {
      // Ends just past the limit: with a limit of 1000 and 990 already silent, the wait is 11, and
      // the next look finds 1001 and faults. Early on it is cut to kWatchdogMs so that a stop
      // request is seen.
      wait = std::clamp<qint64>(m_options.replyTimeoutMs - silent + 1, 1, kWatchdogMs);
    }
    // Its readyRead hands the bytes to the checker; a time-out only brings us round again.
    if (socket->waitForReadyRead(static_cast<int>(wait))) continue;
    // Running out of time is the normal case here; any other error means that the connection is
    // gone.
    if (socket->error() != QAbstractSocket::SocketTimeoutError) {
      fault(LoaderError::Kind::Closed, "port " + std::to_string(portOf(index)) +
                                           ": the connection to " + endpoint(index) +
                                           " ended: " + socket->errorString().toStdString());
      return false;
    }
    // While the answer is late, look at the other ports: one of them may have closed.
    for (int other = 0; other < 3; ++other) {
      if (other != index) readPort(other, false);
    }
  }
  return true;
}

// An emulator reads port 6 as soon as port 5 says a frame is there: whatever the controller sent
// on ports 6 and 7 before the port-5 bytes that have come must be readable now, without a wait.
void EmulatedLoader::checkSendOrder() {
  if (m_faulted || m_phase == Phase::Idle) return;
  if (!m_checker.initComplete()) {
    // As long as port 5 lacks part of its own init bytes, nothing can be said about the others.
    if (m_checker.initReceived(5) < WireChecker::initLength(5)) return;
    for (int index = 1; index < 3; ++index) {
      // The bytes may lie unread in the socket, since readiness is signalled for each port on its
      // own. Reading ports 6 and 7 does not lead back here, as readPort calls this for index 0
      // only.
      readPort(index, false);
      const int port = portOf(index);
      if (m_checker.initReceived(port) < WireChecker::initLength(port)) {
        return fault(LoaderError::Kind::Desync,
                     "port " + std::to_string(port) + ": " +
                         std::to_string(m_checker.initReceived(port)) + " of its " +
                         std::to_string(WireChecker::initLength(port)) +
                         " initialisation bytes had come when port 5 had all of its own");
      }
    }
    return;
  }
  // Moves m_coveredOn5 to the last trigger whose whole answer has come on port 5. If, say, 40
  // bytes are expected up to trigger 4 and 50 up to trigger 5, then 45 received cover trigger 4.
  while (m_coveredOn5 < m_checker.triggersSent() &&
         m_checker.expected(5, m_coveredOn5 + 1) <= m_checker.received(5)) {
    ++m_coveredOn5;
  }
  const std::int32_t due = m_checker.expected(6, m_coveredOn5);
  // Usually settled by the counts; port 6 is read only when it seems short, and judged after that.
  if (m_checker.received(6) >= due) return;
  readPort(1, false);
  if (m_checker.received(6) < due) {
    fault(LoaderError::Kind::Desync, "trigger " + std::to_string(m_coveredOn5) + ": port 6 had " +
                                         std::to_string(m_checker.received(6)) + " of " +
                                         std::to_string(due) +
                                         " bytes when port 5 had all of that trigger's answer");
  }
}

// Only failures marked as desync stop the session; the others stay in the checker's list for
// result().
void EmulatedLoader::faultIfDesynced() {
  if (!m_checker.desynced()) return;
  for (const WireFailure& failure : m_checker.failures()) {
    if (failure.desync) return fault(LoaderError::Kind::Desync, failure.text);
  }
  fault(LoaderError::Kind::Desync, "stray bytes on the link");
}

void EmulatedLoader::reportProgress() {
  if (!m_options.onProgress || m_checker.framesReceived() == m_reportedFrames) return;
  m_reportedFrames = m_checker.framesReceived();
  LoaderProgress progress;
  progress.framesReceived = m_reportedFrames;
  progress.framesOnWire = m_checker.blocksOnWire() * WireChecker::kFramesPerBlock;
  // Whole blocks only: the division drops the frames of a block still under way.
  progress.blocksReceived = m_reportedFrames / WireChecker::kFramesPerBlock;
  progress.blocksOnWire = m_checker.blocksOnWire();
  progress.blockTotal = m_checker.blockTotal();
  progress.triggersSent = m_checker.triggersSent();
  m_options.onProgress(progress);
}

void EmulatedLoader::noteCompletion(std::chrono::steady_clock::time_point now) {
  // The first call counts. After a lock-step run pump comes here again, and the time must not grow
  // by that.
  if (m_completionTrigger >= 0) return;
  m_completionTrigger = m_checker.triggersSent();
  m_elapsedNanos = nanos(now - m_firstTriggerAt);
}

// Runs the current phase to its end and is where a fault from a handler becomes an exception.
void EmulatedLoader::waitForPhaseEnd() {
  // Cleared before pump, which may end the phase at once. The loop is not running then, so finish
  // has nothing to quit, and only this flag keeps exec from waiting for an end already past.
  m_phaseDone = false;
  m_sinceActivity.start();
  m_watchdog->start();
  pump();
  if (!m_phaseDone) m_loop->exec();
  m_watchdog->stop();
  // From here on pump ignores signals that still arrive between two phases.
  m_phase = Phase::Idle;
  if (m_faulted) throw LoaderError(m_faultKind, m_fault);
}

// Moves all that waits on one port to the checker. Callers in the middle of their own loop or
// check pass false for pumpAfter, so that reading does not also advance the phase.
void EmulatedLoader::readPort(int index, bool pumpAfter) {
  QTcpSocket* socket = m_sockets[static_cast<std::size_t>(index)].get();
  if (!socket) return;
  try {
    std::array<char, kReadChunk> buffer;
    // A short read took all there was; asking again would only cost a system call.
    for (qint64 size = kReadChunk; size == kReadChunk;) {
      size = socket->read(buffer.data(), kReadChunk);
      // Zero means nothing was waiting and a negative size an error; the state check below tells
      // whether the connection ended.
      if (size <= 0) break;
      take(index, std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                            static_cast<std::size_t>(size)));
      m_sinceActivity.restart();
    }
    // Only port 5's bytes can show that another port is late, so the order is checked after its
    // reads alone.
    if (index == 0) checkSendOrder();
    // An unbuffered socket that reads the end of the stream closes without a signal.
    if (socket->state() != QAbstractSocket::ConnectedState) {
      fault(LoaderError::Kind::Closed, "port " + std::to_string(portOf(index)) +
                                           ": the connection to " + endpoint(index) +
                                           " ended: " + socket->errorString().toStdString());
    }
    if (pumpAfter) pump();
  } catch (const std::exception& error) {
    // Never let an exception (a progress callback's, say) cross the event loop.
    fault(LoaderError::Kind::Aborted, error.what());
  }
}

// Splits what arrives around the end of the session when the next one may follow on the same
// connection.
void EmulatedLoader::take(int index, std::span<const std::uint8_t> bytes) {
  const int port = portOf(index);
  auto& kept = m_nextSession[static_cast<std::size_t>(index)];
  const std::int32_t last = m_checker.completionTrigger();
  // Once something is kept for a port, all its later bytes are kept too, or they would overtake
  // the earlier ones. Otherwise keeping starts only when the last trigger has been sent.
  if (m_options.nextSessionMayFollow && (!kept.empty() || (m_checker.initComplete() && last >= 0 &&
                                                           m_checker.triggersSent() >= last))) {
    const auto room = static_cast<std::size_t>(
        std::max(m_checker.expected(port, last) - m_checker.received(port), 0));
    // With 1000 bytes expected in all and 990 received, a chunk of 30 gives 10 to the checker and
    // keeps 20.
    const std::size_t answers = kept.empty() ? std::min(room, bytes.size()) : 0;
    m_checker.receive(port, bytes.first(answers));
    kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(answers), bytes.end());
    return;
  }
  m_checker.receive(port, bytes);
}

// One step of the event-driven phases, run at a phase's start and after reads: Init ends when the
// sequence is complete, Transfer counts answers and sends more, and Quiet only looks for strays.
// Lock-step is left out because it sends its triggers itself.
void EmulatedLoader::pump() {
  if (m_phase == Phase::Idle || m_phase == Phase::LockStep || m_phaseDone) return;
  faultIfDesynced();
  if (m_faulted) return;
  if (m_phase == Phase::Init) {
    if (m_checker.initComplete()) finish();
    return;
  }

  const auto now = std::chrono::steady_clock::now();
  // One read may answer several triggers, so this catches up until the first one still open.
  while (m_answered < m_checker.triggersSent() && m_checker.answered(m_answered + 1)) {
    ++m_answered;
    // Timed only with a single trigger in flight: m_sentAt holds the latest send, which says
    // nothing about older ones.
    if (!m_options.pipelined) m_replyNanos.push_back(nanos(now - m_sentAt));
  }
  reportProgress();

  if (m_checker.complete()) {
    noteCompletion(now);
    // Changes the phase just once, so later reads during the quiet time do not start a second
    // timer.
    if (m_phase == Phase::Transfer) {
      m_phase = Phase::Quiet;
      if (m_options.quietAfterMs <= 0) return finish();
      QTimer::singleShot(m_options.quietAfterMs, m_context.get(), [this] {
        // A fault may have ended the phase before the timer fires; then there is nothing left to
        // finish.
        if (m_phase == Phase::Quiet && !m_phaseDone) finish();
      });
    }
    return;
  }
  if (m_phase != Phase::Transfer) return;

  std::int32_t target = m_checker.sendableTriggers();
  if (m_stopAfter >= 0) {
    // Ends on the answers, not on the sends, so no trigger is left open at the limit.
    if (m_answered >= m_stopAfter) return finish();
    target = std::min(target, m_stopAfter);
  }
  const std::int32_t depth = m_options.pipelined ? std::max(m_options.pipelineDepth, 1) : 1;
  const std::int32_t inFlight = m_checker.triggersSent() - m_answered;
  // With a depth of 8, 20 sent and 15 answered, 5 are in flight and 3 more may go; a target of 22
  // allows only 2, so 2 are sent. At zero or below nothing goes, and the next answer leads here
  // again.
  const std::int32_t count = std::min(target - m_checker.triggersSent(), depth - inFlight);
  if (count > 0) sendTriggers(count);
}

void EmulatedLoader::sendTriggers(std::int32_t count) {
  QTcpSocket* socket = m_sockets[0].get();
  const auto now = std::chrono::steady_clock::now();
  // The transfer's elapsed time runs from here to noteCompletion.
  if (m_checker.triggersSent() == 0) m_firstTriggerAt = now;
  m_sentAt = now;
  // Counted before the write, so an answer can never reach the checker ahead of its trigger.
  m_checker.noteTriggersSent(count);
  m_triggersSentSoFar = m_checker.triggersSent();
  for (std::int32_t left = count; left > 0;) {
    // A trigger is one zero byte, and large counts go out in blocks: 10000 becomes 4096, 4096 and
    // 1808.
    const std::int32_t size = std::min(left, kZeroChunk);
    if (socket->write(kZeros.data(), size) != size) {
      return fault(LoaderError::Kind::Closed,
                   "port 5: cannot send a trigger: " + socket->errorString().toStdString());
    }
    left -= size;
  }
  m_sinceActivity.restart();
  socket->flush();
}

// Runs only while waitForPhaseEnd waits; lock-step makes the same checks in its own loops.
void EmulatedLoader::watchdog() {
  if (m_abort) return fault(LoaderError::Kind::Aborted, "the loader was asked to stop");
  const qint64 silent = m_sinceActivity.elapsed();
  if (m_phase == Phase::Init) {
    // Silence is what counts: each read restarts the clock, so a slow but steady init sequence
    // does not time out. A negative limit switches the check off.
    if (m_options.initTimeoutMs >= 0 && silent > m_options.initTimeoutMs) {
      fault(LoaderError::Kind::Timeout,
            "no init sequence within " + seconds(m_options.initTimeoutMs) + " (port 5 had " +
                std::to_string(m_checker.initReceived(5)) + " of " +
                std::to_string(WireChecker::initLength(5)) + " bytes, port 6 " +
                std::to_string(m_checker.initReceived(6)) + " of " +
                std::to_string(WireChecker::initLength(6)) + ", port 7 " +
                std::to_string(m_checker.initReceived(7)) + " of " +
                std::to_string(WireChecker::initLength(7)) +
                "); is an image loaded in the controller?");
    }
    return;
  }
  // Without an open trigger silence is no fault, and in the quiet time it is just what is hoped
  // for.
  if (m_phase == Phase::Transfer && m_answered < m_checker.triggersSent() &&
      m_options.replyTimeoutMs >= 0 && silent > m_options.replyTimeoutMs) {
    fault(LoaderError::Kind::Timeout,
          "no answer for " + seconds(m_options.replyTimeoutMs) + ": " + pendingText());
  }
}

std::string EmulatedLoader::pendingText() const {
  // The oldest trigger still open; the byte counts given for it are totals since the init
  // sequence, not this answer's share.
  const std::int32_t trigger = m_answered + 1;
  return "trigger " + std::to_string(trigger) + " awaits its answer; port 5 has " +
         std::to_string(m_checker.received(5)) + " of " +
         std::to_string(m_checker.expected(5, trigger)) + " bytes, port 6 has " +
         std::to_string(m_checker.received(6)) + " of " +
         std::to_string(m_checker.expected(6, trigger)) + " (after the init sequence)";
}

// Keeps the first fault, since later ones may only follow from it. It does not throw, because it
// is also called from signal handlers: callers must return and look at m_faulted.
void EmulatedLoader::fault(LoaderError::Kind kind, const std::string& text) {
  if (m_faulted) return;
  m_faulted = true;
  m_faultKind = kind;
  m_fault = text;
  finish();
}

void EmulatedLoader::finish() {
  m_phaseDone = true;
  // Before exec there is no loop to quit; m_phaseDone then carries the news.
  if (m_loop->isRunning()) m_loop->quit();
}

LoaderResult EmulatedLoader::run() {
  try {
    connectAll();
    awaitInit();
    transfer();
  } catch (const std::exception& error) {
    // A fault thrown by the waits is already recorded. This catches the rest, such as a failed
    // connect, so that result() has a text for it.
    if (!m_faulted) {
      m_faulted = true;
      m_fault = error.what();
    }
  }
  return result();
}

LoaderResult EmulatedLoader::result() const {
  LoaderResult result;
  result.complete = m_checker.complete();
  result.fault = m_fault;
  for (const WireFailure& failure : m_checker.failures()) result.failures.push_back(failure.text);
  result.failureCount = m_checker.failureCount();
  result.checksumFailures = m_checker.checksumFailures();
  // The checker's first failure goes before the fault, which remains readable on its own in
  // result.fault.
  result.error = result.failures.empty() ? m_fault : result.failures.front();
  // Both are needed: a transfer that completed with a failure on the list is not ok.
  result.ok = result.complete && result.error.empty();
  result.blockTotal = m_checker.blockTotal();
  result.image = m_checker.image();
  for (int index = 0; index < 3; ++index) {
    result.received[static_cast<std::size_t>(index)] = m_checker.received(portOf(index));
  }
  result.triggersSent = m_checker.triggersSent();
  result.framesReceived = m_checker.framesReceived();
  // back() on an empty list is undefined, so without any frame the field keeps its default.
  if (!m_checker.frameTriggers().empty())
    result.lastFrameTrigger = m_checker.frameTriggers().back();
  result.completionTrigger = m_completionTrigger;
  result.replyNanos = m_replyNanos;
  result.elapsedNanos = m_elapsedNanos;
  return result;
}
