// The trace of the wire as the window turns it on and off (--trace FILE, Ctrl+T): it opens the
// file, hands the trace to the link thread and takes it back, and says in the log where the trace
// goes, when it stops, and once when the file cannot be written. The window's thread only.
#pragma once

#include <QString>
#include <memory>

class LinkEvents;
class LinkThread;
class WireTrace;

class TraceSwitch {
 public:
  TraceSwitch(LinkThread& link, LinkEvents& events);
  ~TraceSwitch();  // stops a trace that runs
  TraceSwitch(const TraceSwitch&) = delete;
  TraceSwitch& operator=(const TraceSwitch&) = delete;

  // Traces into path (replaced); false, with a log line saying why, when it cannot be made.
  bool Start(const QString& path);
  void Stop();
  // Ctrl+T: stops a trace, or starts one in a new file of DefaultFolder().
  void Toggle();
  bool On() const { return m_trace != nullptr; }

  // Where Ctrl+T puts its traces: the user's documents, else the home folder.
  static QString DefaultFolder();

 private:
  LinkThread& m_link;
  LinkEvents& m_events;
  std::unique_ptr<WireTrace> m_trace;
  QString m_path;
};
