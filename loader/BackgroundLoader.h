// Runs an EmulatedLoader on a thread of its own, so that the thread that starts it can keep running
// its event loop (the controller's window under test). The loader and its sockets live only there.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "EmulatedLoader.h"

class QEventLoop;

// Wakes waitFinished() on the thread that waits. Called by name: a functor's slot object would be
// freed behind Qt's own reference count, which ThreadSanitizer cannot see.
class LoaderFinishNotifier : public QObject {
  Q_OBJECT
 public:
  QEventLoop* waiting = nullptr;  // used on the notifier's thread only
  Q_INVOKABLE void Finished();
};

class BackgroundLoader {
 public:
  // Runs on the loader's thread; its exceptions end up in the result's fault.
  using Script = std::function<void(EmulatedLoader&)>;

  // Without a script: connect, wait for the init sequence, run the whole transfer.
  explicit BackgroundLoader(LoaderOptions options, Script script = {});
  // Asks the loader to stop (it does within a few tens of milliseconds) and joins its thread.
  ~BackgroundLoader();
  BackgroundLoader(const BackgroundLoader&) = delete;
  BackgroundLoader& operator=(const BackgroundLoader&) = delete;

  // Makes the loader end its current wait with a fault; safe from any thread.
  void requestStop();
  bool finished() const { return m_finished; }
  // Runs the calling thread's event loop until the loader has finished or timeoutMs have passed;
  // true if it finished. Call it on the thread that made this object. Unlike QTest::qWaitFor, which
  // sleeps between passes, this answers every byte at once, so a lock-step transfer runs at speed.
  bool waitFinished(int timeoutMs);
  // The session as it ended; meaningful once finished().
  LoaderResult result() const;
  // Triggers sent in the current session, readable while it runs.
  std::int32_t triggersSent() const;

 private:
  void body(LoaderOptions options, Script script);

  std::unique_ptr<LoaderFinishNotifier> m_notifier;  // lives on the creating thread
  mutable std::mutex m_mutex;
  EmulatedLoader* m_loader = nullptr;  // guarded by m_mutex; set while the thread runs it
  bool m_stopRequested = false;        // guarded by m_mutex
  LoaderResult m_result;               // guarded by m_mutex
  std::atomic<bool> m_finished = false;
  std::thread m_thread;  // last: starts once everything above exists
};
