// The --send loads a tool takes, one after the other: each is loaded through the one door only
// once the one before has its outcome, so every image goes out whole in its own transfer and each
// sender hears what became of its own. The window and the windowless tool feed it what the link
// tells them, in the link's order, on their own thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "LoadRequest.h"
#include "SingleInstance.h"
#include "StatusView.h"

class QLocalSocket;

class SendQueue {
 public:
  // Loads the file (the system's name for it) through the one door; the id it gets.
  using Loader = std::function<LoadId(const std::string& path)>;
  // Hears its send's news; an Outcome is the last it hears.
  using Listener = std::function<void(const SendNews&)>;
  using Ticket = std::uint64_t;

  // Sends waiting behind the one under way; another is told Busy at once.
  static constexpr std::size_t kMaxWaiting = 32;

  explicit SendQueue(Loader loader) : m_loader(std::move(loader)) {}

  // 0 when the queue was full (the listener has heard Busy already).
  Ticket Add(std::string path, Listener listener);
  // The sender has gone or given up: it hears nothing more, and the next one goes ahead.
  void Withdraw(Ticket ticket);
  // Nothing under way and nothing waiting.
  bool Idle() const { return !m_current && m_waiting.empty(); }

  // What the link told, in its order.
  void LoadReached(LoadId id, LoadStage stage);
  void TransferStepped(TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal);
  void TransferBrokenOff();

  // Called whenever the queue has become idle (the windowless tool ends then).
  void SetIdleListener(std::function<void()> listener) { m_idle = std::move(listener); }

 private:
  struct Send {
    Ticket ticket = 0;
    std::string path;
    Listener listener;
    LoadId load = 0;
    bool inPlace = false;
    bool transferBegun = false;
  };

  void Finish(SendNews::Outcome outcome, std::string reason = {});
  void Next();

  Loader m_loader;
  std::optional<Send> m_current;
  std::deque<Send> m_waiting;
  Ticket m_lastTicket = 0;
  std::function<void()> m_idle;
};

// A --send client's connection on the running copy's side: its news go out in order, each Blocks
// replacing one not yet written, so a client that does not read holds a few bytes, never more;
// once it has its outcome the connection closes, outright if it is not read within a while.
class SendReply : public QObject {
  Q_OBJECT
 public:
  // Bytes left unwritten before further Blocks news wait for the latest one.
  static constexpr qint64 kUnwrittenAtMost = 256;
  static constexpr int kCloseWaitMs = 10000;

  // Takes the socket (its parent becomes this object) and puts the file in queue.
  SendReply(QLocalSocket* socket, SendQueue& queue, const std::string& path,
            QObject* parent = nullptr);
  ~SendReply() override;

 private:
  void Tell(const SendNews& news);
  void WriteHeld();
  void Gone();

  QPointer<QLocalSocket> m_socket;
  SendQueue& m_queue;
  SendQueue::Ticket m_ticket = 0;
  std::optional<SendNews> m_heldBlocks;
  bool m_done = false;
};
