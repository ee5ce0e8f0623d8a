// Plays the emulated machine against a running LVS controller over its three TCP ports: waits for
// the init sequence, drives the handshake and the transfer with zero bytes on port 5 (lock-step or
// pipelined), checks every byte that comes back and rebuilds the image.
//
// Make, use and destroy it on one thread; it runs its own event loop while it waits, so a test can
// run it on a std::thread while its main thread runs the controller's window. Only requestAbort()
// and triggersSentSoFar() may be called from other threads.
#pragma once

#include <QElapsedTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "LoaderError.h"
#include "LoaderOptions.h"
#include "LoaderResult.h"
#include "WireChecker.h"

class QEventLoop;
class QObject;
class QTcpSocket;
class QTimer;

class EmulatedLoader {
 public:
  explicit EmulatedLoader(LoaderOptions options = {});
  ~EmulatedLoader();
  EmulatedLoader(const EmulatedLoader&) = delete;
  EmulatedLoader& operator=(const EmulatedLoader&) = delete;

  // Connects ports 5, 6 and 7 in that order; throws LoaderError (Refused, Connect).
  void connectAll();
  // Starts a new session and waits for its init sequence; throws LoaderError.
  void awaitInit();
  // Sends triggers and checks their answers until the transfer is complete (then watches
  // quietAfterMs for strays), or until the answer to trigger stopAfterTrigger is in. A later call
  // goes on from there. Differences on the wire are collected, not thrown; faults throw
  // LoaderError.
  void transfer(std::int32_t stopAfterTrigger = -1);
  // Drops one port's connection and connects it again; the controller then re-initialises the link,
  // so call awaitInit() next.
  void reconnect(int port);
  void disconnectAll();

  // connectAll, awaitInit and transfer; never throws.
  LoaderResult run();
  // The current session so far.
  LoaderResult result() const;
  const WireChecker& checker() const { return m_checker; }

  void requestAbort() { m_abort = true; }
  std::int32_t triggersSentSoFar() const { return m_triggersSentSoFar; }

 private:
  // LockStep waits on one socket at a time, without the event loop: fewer system calls and no
  // dispatcher between a reply and the next trigger. The other phases run the event loop.
  enum class Phase { Idle, Init, LockStep, Transfer, Quiet };

  void connectPort(int index);
  void dropPort(int index);
  void startSession();
  void waitForPhaseEnd();
  void readPort(int index, bool pumpAfter);
  void take(int index, std::span<const std::uint8_t> bytes);
  void pump();
  void runLockStep();
  bool awaitAnswer(std::int32_t trigger);
  void reportProgress();
  void faultIfDesynced();
  void checkSendOrder();
  void noteCompletion(std::chrono::steady_clock::time_point now);
  void sendTriggers(std::int32_t count);
  void watchdog();
  void fault(LoaderError::Kind kind, const std::string& text);
  void finish();
  std::string pendingText() const;
  std::string endpoint(int index) const;

  LoaderOptions m_options;
  std::unique_ptr<QEventLoop> m_loop;  // made first: gives this thread its event dispatcher
  std::unique_ptr<QObject> m_context;  // receiver of every connection to the sockets
  std::array<std::unique_ptr<QTcpSocket>, 3> m_sockets;
  std::unique_ptr<QTimer> m_watchdog;

  WireChecker m_checker;
  Phase m_phase = Phase::Idle;
  bool m_phaseDone = false;
  bool m_faulted = false;
  LoaderError::Kind m_faultKind = LoaderError::Kind::Closed;
  std::string m_fault;
  std::int32_t m_stopAfter = -1;
  std::int32_t m_answered = 0;
  std::int32_t m_coveredOn5 = 0;  // triggers whose port-5 bytes have all come
  std::int32_t m_completionTrigger = -1;
  std::int32_t m_reportedFrames = 0;
  std::vector<std::int64_t> m_replyNanos;
  std::chrono::steady_clock::time_point m_sentAt{};
  std::chrono::steady_clock::time_point m_firstTriggerAt{};
  std::int64_t m_elapsedNanos = 0;
  QElapsedTimer m_sinceActivity;

  std::array<std::vector<std::uint8_t>, 3> m_nextSession;  // bytes kept for the next session
  std::atomic<bool> m_abort = false;
  std::atomic<std::int32_t> m_triggersSentSoFar = 0;
};
