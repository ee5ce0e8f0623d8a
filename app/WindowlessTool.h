// The tool without its window, for `korvex-lvs --send` where no tool runs on its ports: the link
// thread with its listeners and the one door, fed by a SendQueue, and nothing that needs a display.
// Its thread is the one it was made on; the link posts to it as to the window.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "ListenPlace.h"
#include "LoadRequest.h"

struct ControllerState;
class LinkRoot;
class LinkThread;
class PostedLinkEvents;
class SendQueue;
class TraceSwitch;

class WindowlessTool : public QObject {
  Q_OBJECT
 public:
  // Starts the listeners; they are up (or have failed) when this returns.
  WindowlessTool(const ListenPlace& place, SendQueue& queue);
  // Closes the listeners and the emulator's connections, then ends the link thread.
  ~WindowlessTool() override;

  // All three listeners are up.
  bool Listening() const;
  // Some program is connected to one of the ports (the emulator, most likely).
  bool Connected() const;
  // What the link has logged so far (the start lines, and why a listener failed), at most the last
  // few dozen lines.
  const QStringList& Log() const { return m_log; }
  // Loads through the one door.
  LoadId Load(const std::string& path);
  // As --trace in the window: every byte on the wire into path.
  void StartTrace(const QString& path);
  // Stops listening (Stop), before the tool ends.
  void Close();

 private:
  class Shown;

  Q_INVOKABLE void DrainLinkEvents();
  void Logged(const QString& line);

  SendQueue& m_queue;
  QStringList m_log;
  LoadId m_lastLoad = 0;
  std::unique_ptr<ControllerState> m_state;  // the link thread's
  std::unique_ptr<Shown> m_shown;            // this thread's side of m_events
  std::unique_ptr<PostedLinkEvents> m_events;
  std::unique_ptr<LinkThread> m_linkThread;
  std::unique_ptr<LinkRoot> m_linkRoot;  // made, used and destroyed on the link thread
  std::unique_ptr<TraceSwitch> m_trace;
};
