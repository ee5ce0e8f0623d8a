/*
 * Serves sends one at a time and passes the news of each to its listener. Add queues a file, Next
 * gives the front one's path to the loader, and the load and transfer reports are matched to that
 * current send until Finish tells its outcome and moves on. SendReply is one such listener: it
 * writes the news to a client's local socket and withdraws its send when the client leaves.
 */
#include "SendQueue.h"

#include <QLocalSocket>
#include <QTimer>
#include <algorithm>

SendQueue::Ticket SendQueue::Add(std::string path, Listener listener) {
  // When full, the listener hears Busy before Add returns, and the ticket is 0, which SendReply
  // takes as nothing to withdraw.
  if (m_waiting.size() >= kMaxWaiting) {
    SendNews busy;
    busy.kind = SendNews::Kind::Outcome;
    busy.outcome = SendNews::Outcome::Busy;
    busy.reason =
        "the running korvex-lvs has " + std::to_string(kMaxWaiting) + " sends waiting already";
    listener(busy);
    return 0;
  }
  Send send;
  send.ticket = ++m_lastTicket;
  send.path = std::move(path);
  send.listener = std::move(listener);
  m_waiting.push_back(std::move(send));
  const Ticket ticket = m_lastTicket;
  if (!m_current) Next();
  return ticket;
}

// The listener gets no outcome, and a load already handed to the loader is not called back; its
// later reports no longer match a current send. An unknown ticket changes nothing.
void SendQueue::Withdraw(Ticket ticket) {
  std::erase_if(m_waiting, [ticket](const Send& send) { return send.ticket == ticket; });
  if (m_current && m_current->ticket == ticket) {
    m_current.reset();
    Next();
  }
}

void SendQueue::LoadReached(LoadId id, LoadStage stage) {
  if (!m_current || m_current->load != id) return;
  switch (stage) {
    case LoadStage::Waiting:
      return;
    case LoadStage::InPlace: {
      m_current->inPlace = true;
      m_current->listener(SendNews{});
      return;
    }
    case LoadStage::NotLoaded:
      // The file was looked at before it was handed over: it changed or went since.
      Finish(SendNews::Outcome::NotLoaded,
             "the running korvex-lvs could not load it (its log says why)");
      return;
    case LoadStage::Superseded:
    case LoadStage::Replaced:
      Finish(SendNews::Outcome::Replaced);
      return;
    case LoadStage::Sent:
      Finish(SendNews::Outcome::Sent);
      return;
  }
}

void SendQueue::TransferStepped(TransferStep step, std::int32_t blocksSent,
                                std::int32_t blockTotal) {
  // The transfer under way sends the image in place: ours only once it is.
  if (!m_current || !m_current->inPlace) return;
  // A handshake counts from zero whatever blocksSent says. Only from here on does a break-off end
  // the send; an earlier one leaves it waiting in place.
  if (step == TransferStep::HandshakeStarted) {
    m_current->transferBegun = true;
    blocksSent = 0;
  }
  SendNews news;
  news.kind = SendNews::Kind::Blocks;
  // The total is bounded first because it is the upper limit for sent: a blockTotal of -1 gives 0
  // of 0.
  news.total = std::clamp(blockTotal, 0, SendNews::kMaxBlocks);
  news.sent = std::clamp(blocksSent, 0, news.total);
  m_current->listener(news);
}

void SendQueue::TransferBrokenOff() {
  if (m_current && m_current->inPlace && m_current->transferBegun) {
    Finish(SendNews::Outcome::BrokenOff);
  }
}

void SendQueue::Finish(SendNews::Outcome outcome, std::string reason) {
  // Moved out before the listener runs, so a Withdraw of this ticket from inside it finds nothing
  // and does not call Next a second time.
  Send done = std::move(*m_current);
  m_current.reset();
  SendNews news;
  news.kind = SendNews::Kind::Outcome;
  news.outcome = outcome;
  news.reason = std::move(reason);
  done.listener(news);
  Next();
}

void SendQueue::Next() {
  if (m_waiting.empty()) {
    if (m_idle) m_idle();
    return;
  }
  m_current = std::move(m_waiting.front());
  m_waiting.pop_front();
  m_current->load = m_loader(m_current->path);
}

SendReply::SendReply(QLocalSocket* socket, SendQueue& queue, const std::string& path,
                     QObject* parent)
    : QObject(parent), m_socket(socket), m_queue(queue) {
  socket->setParent(this);
  // It has nothing more to say; what it would send is not read.
  socket->setReadBufferSize(1);
  connect(socket, &QLocalSocket::readyRead, this, [this] {
    if (m_socket) m_socket->skip(m_socket->bytesAvailable());
  });
  connect(socket, &QLocalSocket::bytesWritten, this, &SendReply::WriteHeld);
  connect(socket, &QLocalSocket::disconnected, this, &SendReply::Gone);
  m_ticket = m_queue.Add(path, [this](const SendNews& news) { Tell(news); });
}

SendReply::~SendReply() = default;

void SendReply::Tell(const SendNews& news) {
  if (!m_socket || m_done) return;
  // A slow reader gets only the latest count: if 5, 6 and 7 come while too much is unwritten, 7
  // alone is kept. Other news writes the held count first, so the order stands.
  if (news.kind == SendNews::Kind::Blocks && m_socket->bytesToWrite() > kUnwrittenAtMost) {
    m_heldBlocks = news;
    return;
  }
  if (news.kind != SendNews::Kind::Blocks && m_heldBlocks) {
    m_socket->write(EncodeSendNews(*m_heldBlocks));
    m_heldBlocks.reset();
  }
  m_socket->write(EncodeSendNews(news));
  if (news.kind != SendNews::Kind::Outcome) return;
  m_done = true;
  m_ticket = 0;
  // What is still unwritten goes out before the socket closes; Gone then deletes this object.
  m_socket->disconnectFromServer();
  // A client that reads nothing cannot keep its connection.
  QTimer::singleShot(kCloseWaitMs, this, [this] {
    if (m_socket) m_socket->abort();
    deleteLater();
  });
}

void SendReply::WriteHeld() {
  if (!m_socket || !m_heldBlocks || m_socket->bytesToWrite() > kUnwrittenAtMost) return;
  m_socket->write(EncodeSendNews(*m_heldBlocks));
  m_heldBlocks.reset();
}

void SendReply::Gone() {
  if (m_ticket != 0) m_queue.Withdraw(std::exchange(m_ticket, 0));
  m_done = true;
  deleteLater();
}
