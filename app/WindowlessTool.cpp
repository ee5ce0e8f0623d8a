#include "WindowlessTool.h"

#include <QMetaObject>
#include <array>
#include <functional>
#include <mutex>
#include <vector>

#include "Console.h"
#include "ControllerState.h"
#include "LinkEvents.h"
#include "LinkSide.h"
#include "LinkThread.h"
#include "SendQueue.h"
#include "TraceSwitch.h"

namespace {

constexpr qsizetype kLogLinesKept = 40;

}  // namespace

// What the link tells, queued as a copy for this tool's thread, as the window's PostedEvents do:
// a std::mutex for ThreadSanitizer to see, Qt's event loop only to wake the drain. Log lines past
// the bound are dropped: nobody reads them but a failed start.
class WindowlessTool::Events final : public LinkEvents {
 public:
  using Shown = std::function<void(WindowlessTool&)>;

  explicit Events(WindowlessTool& tool) : m_tool(tool) {}

  void AppendLog(const QString& line, LogStyle) override {
    {
      const std::lock_guard lock(m_lock);
      if (m_queue.size() >= kQueuedAtMost) return;
    }
    Post([line](WindowlessTool& tool) { tool.Logged(line); });
  }
  void SetPortTicked(std::uint8_t, bool) override {}
  void SetStatusText(std::string_view) override {}
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    Post([=](WindowlessTool& tool) { tool.m_queue.TransferStepped(step, blocksSent, blockTotal); });
  }
  void ClearDialogFileName() override {}
  void LoadDone() override {}
  void LoadReached(LoadId id, LoadStage stage) override {
    Post([=](WindowlessTool& tool) { tool.m_queue.LoadReached(id, stage); });
  }
  void TransferBrokenOff() override {
    Post([](WindowlessTool& tool) { tool.m_queue.TransferBrokenOff(); });
  }
  void Note(const QString&) override {}
  void ShowError(const QString& text, std::int64_t times) override {
    Post([text, times](WindowlessTool& tool) {
      WriteConsoleText(ConsoleStream::Err,
                       times > 1
                           ? QStringLiteral("korvex-lvs: %1 (%2 times)\n").arg(text).arg(times)
                           : QStringLiteral("korvex-lvs: %1\n").arg(text),
                       Unseen::Drop);
      LinkSide* side = tool.m_linkSide.get();
      tool.m_linkThread->Post([side] { side->ErrorTaken(); });
    });
  }

  void Drain() {
    std::vector<Shown> taking;
    {
      const std::lock_guard lock(m_lock);
      taking.swap(m_queue);
    }
    for (Shown& shown : taking) shown(m_tool);
  }

 private:
  void Post(Shown shown) {
    bool wake = false;
    {
      const std::lock_guard lock(m_lock);
      wake = m_queue.empty();
      m_queue.push_back(std::move(shown));
    }
    // By name, as the window does: no functor whose last owner ThreadSanitizer could not see.
    if (wake) QMetaObject::invokeMethod(&m_tool, "DrainLinkEvents", Qt::QueuedConnection);
  }

  static constexpr std::size_t kQueuedAtMost = 10000;

  WindowlessTool& m_tool;
  std::mutex m_lock;
  std::vector<Shown> m_queue;  // under m_lock
};

WindowlessTool::WindowlessTool(const ListenPlace& place, SendQueue& queue)
    : m_queue(queue), m_state(std::make_unique<ControllerState>()) {
  m_events = std::make_unique<Events>(*this);
  m_linkThread = std::make_unique<LinkThread>();
  LinkLoop& loop = m_linkThread->Loop();
  m_linkSide = m_linkThread->Call([&loop, this, place] {
    return std::make_unique<LinkSide>(loop, *m_state, *m_events, place);
  });
  m_trace = std::make_unique<TraceSwitch>(*m_linkThread, *m_events);
  m_linkThread->Call([side = m_linkSide.get()] { side->FormCreate(); });
  // The start lines, for a start that failed.
  m_events->Drain();
}

WindowlessTool::~WindowlessTool() {
  m_trace.reset();
  Close();
  m_linkThread->Call([this] { m_linkSide.reset(); });
  m_linkThread.reset();
}

bool WindowlessTool::Listening() const {
  LinkSide* side = m_linkSide.get();
  return m_linkThread->Call([side] {
    for (std::size_t index = 0; index < 3; ++index) {
      if (!side->Listener(index).active) return false;
    }
    return true;
  });
}

bool WindowlessTool::Connected() const {
  LinkSide* side = m_linkSide.get();
  return m_linkThread->Call([side] {
    for (std::size_t index = 0; index < 3; ++index) {
      if (side->Listener(index).connections > 0) return true;
    }
    return false;
  });
}

LoadId WindowlessTool::Load(const std::string& path) {
  const LoadRequest request{++m_lastLoad, LoadSource::Named, path};
  m_linkThread->Post([side = m_linkSide.get(), request] { side->Load(request); });
  return request.id;
}

void WindowlessTool::StartTrace(const QString& path) {
  m_trace->Start(path);
  m_events->Drain();
}

void WindowlessTool::Close() {
  if (!m_linkSide) return;
  m_linkThread->Call([side = m_linkSide.get()] { side->FormCloseQuery(); });
}

void WindowlessTool::DrainLinkEvents() { m_events->Drain(); }

void WindowlessTool::Logged(const QString& line) {
  m_log << line;
  if (m_log.size() > kLogLinesKept) m_log.removeFirst();
}
