/*
 * Plays the controller's side of a transfer over three local TCP connections, with index 0 to 2
 * standing for ports 5 to 7. Once all three slots hold a client the init sequence goes out, unless
 * it is held back. From then on each zero byte read on port 5 moves the script on by one trigger,
 * and the answer leaves through a single sending routine that also counts bytes and applies flips.
 * Everything runs from Qt signals, so nothing is answered unless the thread's event loop turns.
 */
#include "ScriptedController.h"

#include <stdexcept>

ScriptedController::ScriptedController(std::vector<std::uint8_t> image)
    : m_script(std::move(image)) {
  for (int index = 0; index < 3; ++index) {
    auto& server = m_servers[static_cast<std::size_t>(index)];
    server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, 0)) {
      throw std::runtime_error("cannot listen: " + server->errorString().toStdString());
    }
    connect(server.get(), &QTcpServer::newConnection, this, [this, index] { accept(index); });
  }
}

ScriptedController::~ScriptedController() {
  for (QTcpSocket*& client : m_clients) {
    if (!client) continue;
    // abort() emits disconnected at once, and that handler would null the very slot that client
    // refers to, so deleteLater() below would go through a null pointer. Cutting the signals first
    // prevents this.
    client->disconnect(this);
    client->abort();
    client->deleteLater();
    client = nullptr;
  }
}

std::array<std::uint16_t, 3> ScriptedController::ports() const {
  std::array<std::uint16_t, 3> ports{};
  for (std::size_t index = 0; index < 3; ++index) ports[index] = m_servers[index]->serverPort();
  return ports;
}

QString ScriptedController::portList() const {
  const auto list = ports();
  return QStringLiteral("%1,%2,%3").arg(list[0]).arg(list[1]).arg(list[2]);
}

std::int32_t ScriptedController::clients() const {
  std::int32_t count = 0;
  for (const QTcpSocket* client : m_clients) count += client ? 1 : 0;
  return count;
}

void ScriptedController::flipInit(int port, std::int32_t index, std::uint8_t mask) {
  m_initFlip = {port, index, mask};
}
void ScriptedController::flip(int port, std::int32_t position, std::uint8_t mask) {
  m_flip = {port, position, mask};
}
// position holds a trigger number here and mask is unused. Triggers are counted over the
// controller's whole life, as a new init sequence does not reset them.
void ScriptedController::strayAfter(int port, std::int32_t trigger) {
  m_stray = {port, trigger, 0};
}
void ScriptedController::closeAfter(int port, std::int32_t trigger) {
  m_close = {port, trigger, 0};
}
void ScriptedController::drop(int port) {
  QTcpSocket*& victim = m_clients[static_cast<std::size_t>(port - 5)];
  if (!victim) return;
  victim->disconnect(this);
  victim->close();
  // Deletion has to wait for the event loop, because readTriggers can get here from this socket's
  // own readyRead signal.
  victim->deleteLater();
  victim = nullptr;
}

void ScriptedController::silentAfter(std::int32_t trigger) { m_silentAfter = trigger; }

void ScriptedController::reload(std::vector<std::uint8_t> image) {
  m_script = ControllerScript(std::move(image));
  if (clients() == 3) sendInit();
}

void ScriptedController::accept(int index) {
  QTcpServer& server = *m_servers[static_cast<std::size_t>(index)];
  while (QTcpSocket* socket = server.nextPendingConnection()) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QTcpSocket*& slot = m_clients[static_cast<std::size_t>(index)];
    if (slot) {
      slot->disconnect(this);
      slot->abort();
      slot->deleteLater();
    }
    slot = socket;
    connect(socket, &QTcpSocket::disconnected, this, [this, index, socket] {
      QTcpSocket*& current = m_clients[static_cast<std::size_t>(index)];
      if (current == socket) current = nullptr;
      socket->deleteLater();
    });
    if (index == 0) connect(socket, &QTcpSocket::readyRead, this, [this] { readTriggers(); });
    if (clients() == 3 && !m_holdInit) sendInit();
  }
}

void ScriptedController::sendInit() {
  m_script.restart();
  m_sent = {};
  m_initSent = {};
  ++m_initsSent;
  for (auto& [port, bytes] : ControllerScript::initSends()) send(port - 5, std::move(bytes), true);
}

void ScriptedController::readTriggers() {
  QTcpSocket* socket = m_clients[0];
  if (!socket) return;
  const QByteArray bytes = socket->readAll();
  for (const char byte : bytes) {
    if (byte != 0) continue;
    ++m_triggers;
    // Silent triggers are still counted, but the script does not move on, and a stray byte or a
    // close set for one of them is skipped.
    if (m_silentAfter >= 0 && m_triggers > m_silentAfter) continue;
    ControllerAnswer answer = m_script.trigger();
    // In the order a controller must keep: what port 6 carries is there before port 5 says so.
    const auto split = answer.port5.begin() + static_cast<std::ptrdiff_t>(answer.port5Before);
    send(0, std::vector<std::uint8_t>(answer.port5.begin(), split), false);
    send(1, std::move(answer.port6), false);
    send(0, std::vector<std::uint8_t>(split, answer.port5.end()), false);
    if (m_stray.port != 0 && m_triggers == m_stray.position) {
      send(m_stray.port - 5, {0x00}, false);
      m_stray = {};
    }
    if (m_close.port != 0 && m_triggers == m_close.position) {
      drop(m_close.port);
      m_close = {};
      if (!m_clients[0]) return;
    }
  }
}

void ScriptedController::send(int index, std::vector<std::uint8_t> bytes, bool init) {
  if (bytes.empty()) return;
  const int port = index + 5;
  Flip& flip = init ? m_initFlip : m_flip;
  std::int32_t& sent = (init ? m_initSent : m_sent)[static_cast<std::size_t>(index)];
  if (flip.port == port) {
    // The flip belongs to this chunk if its distance from the bytes already counted lies inside
    // it: position 355 with 352 sent gives index 3 of the next header.
    const std::int32_t at = flip.position - sent;
    if (at >= 0 && at < static_cast<std::int32_t>(bytes.size())) {
      bytes[static_cast<std::size_t>(at)] ^= flip.mask;
      flip = {};
    }
  }
  sent += static_cast<std::int32_t>(bytes.size());
  QTcpSocket* socket = m_clients[static_cast<std::size_t>(index)];
  if (!socket) return;
  socket->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  // Hands the bytes over now and not on return to the event loop, which keeps the order between
  // ports that readTriggers sets up.
  socket->flush();
}
