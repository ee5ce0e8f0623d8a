/*
 * Runs the loader on its own thread and shares it through a mutex-guarded pointer. body()
 * publishes its local loader, runs the script or the default session, then stores the result and
 * clears the pointer in one locked step. Stop requests and trigger counts use the pointer while it
 * is set, so they cannot reach a destroyed loader. The end is told by an atomic flag first, then
 * by a queued call that quits the waiting loop.
 */
#include "BackgroundLoader.h"

#include <QEventLoop>
#include <QTimer>

void LoaderFinishNotifier::Finished() {
  if (waiting != nullptr) waiting->quit();
}

BackgroundLoader::BackgroundLoader(LoaderOptions options, Script script)
    : m_notifier(std::make_unique<LoaderFinishNotifier>()),
      m_thread([this, options = std::move(options), script = std::move(script)]() mutable {
        body(std::move(options), std::move(script));
      }) {}

BackgroundLoader::~BackgroundLoader() {
  requestStop();
  m_thread.join();
}

void BackgroundLoader::requestStop() {
  std::lock_guard lock(m_mutex);
  m_stopRequested = true;
  if (m_loader) m_loader->requestAbort();
}

void BackgroundLoader::body(LoaderOptions options, Script script) {
  EmulatedLoader loader(std::move(options));
  {
    std::lock_guard lock(m_mutex);
    m_loader = &loader;
    // A stop requested before this point found no loader to pass it to; the flag carries it over.
    if (m_stopRequested) loader.requestAbort();
  }
  std::string fault;
  try {
    if (script) {
      script(loader);
    } else {
      loader.connectAll();
      loader.awaitInit();
      loader.transfer();
    }
  } catch (const std::exception& error) {
    fault = error.what();
  }
  LoaderResult result = loader.result();
  if (result.fault.empty() && !fault.empty()) {
    result.fault = fault;
    if (result.error.empty()) result.error = fault;
    result.ok = false;
  }
  {
    std::lock_guard lock(m_mutex);
    m_result = std::move(result);
    m_loader = nullptr;
  }
  loader.disconnectAll();
  m_finished = true;
  QMetaObject::invokeMethod(m_notifier.get(), "Finished", Qt::QueuedConnection);
}

bool BackgroundLoader::waitFinished(int timeoutMs) {
  if (m_finished) return true;
  QEventLoop loop;
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  m_notifier->waiting = &loop;
  // Checked again with the loop registered: an end before this line shows in the flag, and a later
  // one posts its quit to the running loop.
  if (!m_finished) loop.exec();
  m_notifier->waiting = nullptr;
  return m_finished;
}

LoaderResult BackgroundLoader::result() const {
  std::lock_guard lock(m_mutex);
  return m_result;
}

std::int32_t BackgroundLoader::triggersSent() const {
  std::lock_guard lock(m_mutex);
  return m_loader ? m_loader->triggersSentSoFar() : m_result.triggersSent;
}
