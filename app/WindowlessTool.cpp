#include "WindowlessTool.h"

#include "Console.h"
#include "ControllerState.h"
#include "LinkEvents.h"
#include "LinkRoot.h"
#include "LinkThread.h"
#include "PostedLinkEvents.h"
#include "SendQueue.h"
#include "TraceSwitch.h"

namespace {

constexpr qsizetype kLogLinesKept = 40;

}  // namespace

// What the link tells, as this tool's own thread takes it (PostedLinkEvents carries it over): the
// send queue hears of loads and transfers, errors go to stderr, and the last log lines are kept for
// a start that failed.
class WindowlessTool::Shown final : public LinkEvents {
 public:
  explicit Shown(WindowlessTool& tool) : m_tool(tool) {}

  void AppendLog(const QString& line, LogStyle) override { m_tool.Logged(line); }
  void SetPortTicked(std::uint8_t, bool) override {}
  void SetStatusText(std::string_view) override {}
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    m_tool.m_queue.TransferStepped(step, blocksSent, blockTotal);
  }
  void ClearDialogFileName() override {}
  void LoadDone() override {}
  void LoadReached(LoadId id, LoadStage stage) override { m_tool.m_queue.LoadReached(id, stage); }
  void TransferBrokenOff() override { m_tool.m_queue.TransferBrokenOff(); }
  void Note(const QString&) override {}
  void ShowError(const QString& text, std::int64_t times) override {
    WriteConsoleText(ConsoleStream::Err,
                     times > 1 ? QStringLiteral("korvex-lvs: %1 (%2 times)\n").arg(text).arg(times)
                               : QStringLiteral("korvex-lvs: %1\n").arg(text),
                     Unseen::Drop);
    LinkRoot* side = m_tool.m_linkRoot.get();
    m_tool.m_linkThread->Post([side] { side->ErrorTaken(); });
  }

 private:
  WindowlessTool& m_tool;
};

WindowlessTool::WindowlessTool(const ListenPlace& place, SendQueue& queue)
    : m_queue(queue), m_state(std::make_unique<ControllerState>()) {
  m_shown = std::make_unique<Shown>(*this);
  m_events = std::make_unique<PostedLinkEvents>(*this, "DrainLinkEvents", *m_shown);
  m_linkThread = std::make_unique<LinkThread>();
  LinkLoop& loop = m_linkThread->Loop();
  m_linkRoot = m_linkThread->Call([&loop, this, place] {
    return std::make_unique<LinkRoot>(loop, *m_state, *m_events, place);
  });
  m_trace = std::make_unique<TraceSwitch>(*m_linkThread, *m_events);
  m_linkThread->Call([side = m_linkRoot.get()] { side->FormCreate(); });
  // The start lines, for a start that failed.
  m_events->Drain();
}

WindowlessTool::~WindowlessTool() {
  m_trace.reset();
  Close();
  m_linkThread->Call([this] { m_linkRoot.reset(); });
  m_linkThread.reset();
}

bool WindowlessTool::Listening() const {
  LinkRoot* side = m_linkRoot.get();
  return m_linkThread->Call([side] {
    for (std::size_t index = 0; index < 3; ++index) {
      if (!side->Listener(index).active) return false;
    }
    return true;
  });
}

bool WindowlessTool::Connected() const {
  LinkRoot* side = m_linkRoot.get();
  return m_linkThread->Call([side] {
    for (std::size_t index = 0; index < 3; ++index) {
      if (side->Listener(index).connections > 0) return true;
    }
    return false;
  });
}

LoadId WindowlessTool::Load(const std::string& path) {
  const LoadRequest request{++m_lastLoad, LoadSource::Named, path};
  m_linkThread->Post([side = m_linkRoot.get(), request] { side->Load(request); });
  return request.id;
}

void WindowlessTool::StartTrace(const QString& path) {
  m_trace->Start(path);
  m_events->Drain();
}

void WindowlessTool::Close() {
  if (!m_linkRoot) return;
  m_linkThread->Call([side = m_linkRoot.get()] { side->FormCloseQuery(); });
}

void WindowlessTool::DrainLinkEvents() { m_events->Drain(); }

void WindowlessTool::Logged(const QString& line) {
  m_log << line;
  if (m_log.size() > kLogLinesKept) m_log.removeFirst();
}
