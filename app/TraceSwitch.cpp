#include "TraceSwitch.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <filesystem>
#include <string>

#include "CommandLine.h"
#include "LinkEvents.h"
#include "LinkThread.h"
#include "WireTrace.h"

namespace {

std::filesystem::path systemPath(const QString& path) {
#ifdef _WIN32
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

}  // namespace

TraceSwitch::TraceSwitch(LinkThread& link, LinkEvents& events) : m_link(link), m_events(events) {}

TraceSwitch::~TraceSwitch() { Stop(); }

bool TraceSwitch::Start(const QString& given) {
  Stop();
  const QString path = QDir::toNativeSeparators(QFileInfo(given).absoluteFilePath());
  WireTrace::Options options;
  options.program = VersionText().trimmed().toStdString();
  // Until its line is in the log, so that a failure to write is told after it.
  options.writerPaused = true;
  std::string why;
  // The writer's thread reports through the events, which any thread may post.
  LinkEvents& events = m_events;
  m_trace = WireTrace::Open(
      systemPath(path), options,
      [&events](const std::string& text) { events.Note(QString::fromStdString(text)); }, why);
  if (m_trace == nullptr) {
    m_events.Note(
        QStringLiteral("Trace: cannot write %1: %2").arg(path, QString::fromStdString(why)));
    return false;
  }
  m_path = path;
  WireTrace* const trace = m_trace.get();
  m_link.Call([this, trace] { m_link.Loop().SetTap(trace); });
  m_events.Note(QStringLiteral("Trace: the wire goes to %1 (Ctrl+T stops it)").arg(path));
  m_trace->Resume();
  return true;
}

void TraceSwitch::Stop() {
  if (m_trace == nullptr) return;
  // Taken back on the link thread before it goes, so that no event reaches a trace that is gone.
  m_link.Call([this] { m_link.Loop().SetTap(nullptr); });
  const bool failed = m_trace->Failed();
  m_trace.reset();
  if (!failed) m_events.Note(QStringLiteral("Trace: stopped, %1").arg(m_path));
}

void TraceSwitch::Toggle() {
  if (On()) {
    Stop();
    return;
  }
  const QString name =
      QStringLiteral("korvex-lvs-trace-%1.txt")
          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
  Start(QDir(DefaultFolder()).filePath(name));
}

QString TraceSwitch::DefaultFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QDir(documents).exists()) return documents;
  return QDir::homePath();
}
