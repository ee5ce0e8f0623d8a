/*
 * Builds the link's parts, wires them to one another, and carries commands, socket events and
 * timers through them. A socket event goes from its ServerSocket through a guarded handler here to
 * PortLinks, which is tied to the protocol core. The core and the ROM loader report through
 * ProtocolStatus, which passes the reports to the window and feeds handshake starts and transfer
 * ends to the watched file's bookkeeping. That bookkeeping answers with actions, which Act carries
 * out. The record, the loop and the events object are held by reference and must outlive this
 * object.
 */
#include "LinkSide.h"

#include <QFileInfo>
#include <chrono>
#include <exception>

#include "LvsLink.h"
#include "PortLinks.h"
#include "RomFileSystem.h"
#include "RomLoader.h"
#include "ServerSocket.h"
#include "SocketBatch.h"

namespace {

// A change that waited for a transfer's end is loaded this long after it, so that its InitLVS
// does not land among the emulator's last acknowledgements.
constexpr std::chrono::milliseconds kReloadAfterTransfer{1000};
// Errors posted and not yet taken by the window; past this a flood is counted, not queued.
constexpr std::int64_t kErrorsQueuedAtMost = 256;
// Counts distinct texts. With 16 held, a repeat of one of them is still counted, but a seventeenth
// different text is dropped.
constexpr std::size_t kHeldErrorTextsAtMost = 16;
// Held errors are retried by polling, because ErrorTaken only lowers the count and starts no
// flush.
constexpr std::chrono::milliseconds kHeldErrorRetry{50};

QString fileNameOf(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).fileName();
}

}  // namespace

// The protocol's and the loader's status view: everything goes on to the window, and the
// transfer's start and end also drive the watched file's reloads.
class LinkSide::ProtocolStatus : public RomView {
 public:
  explicit ProtocolStatus(LinkSide& side) : m_side(side) {}

  void SetStatusText(std::string_view utf8) override { m_side.m_events.SetStatusText(utf8); }
  // A handshake's start is handled before it is passed on, because the reload it may trigger can
  // replace the image. The total is then read from the record: if the argument says 10 and the
  // reload leaves BlockTotal at 12, the window hears 12.
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    if (step == TransferStep::HandshakeStarted) m_side.HandshakeStarting();
    if (step == TransferStep::Finished) m_side.TransferEnded();
    m_side.m_events.ShowTransferStep(
        step, blocksSent,
        step == TransferStep::HandshakeStarted ? m_side.m_state.BlockTotal : blockTotal);
  }
  void ClearDialogFileName() override { m_side.m_events.ClearDialogFileName(); }

 private:
  LinkSide& m_side;
};

LinkSide::LinkSide(LinkLoop& loop, ControllerState& state, LinkEvents& events,
                   std::array<std::uint16_t, 3> tcpPorts)
    : m_loop(loop), m_state(state), m_events(events) {
  // Built in order of dependence: sockets on the batch, port links on the sockets, protocol on the
  // port links and the status. The members are declared in the same order, so on destruction each
  // part goes before those its constructor was given.
  m_batch = std::make_unique<SocketBatch>();
  m_server0 = std::make_unique<ServerSocket>(m_loop, *m_batch);
  m_server1 = std::make_unique<ServerSocket>(m_loop, *m_batch);
  m_server2 = std::make_unique<ServerSocket>(m_loop, *m_batch);
  m_status = std::make_unique<ProtocolStatus>(*this);
  m_ports = std::make_unique<PortLinks>(
      m_state, std::array{m_server0.get(), m_server1.get(), m_server2.get()}, m_events);
  m_ports->SetTcpPorts(tcpPorts);
  m_ports->SetLoop(&m_loop);
  m_protocol = std::make_unique<LvsLink>(m_state, *m_ports, *m_status);
  // The port links and the protocol need each other, so this half of the tie waits until both
  // exist.
  m_ports->SetLink(m_protocol.get());
  m_files = MakeSystemFileSystem();
  // The loader hands over the ready bit to set. A quiet load only ORs it into the mask (7 with bit
  // 8 gives 15); any other load goes through MarkReady, whose InitLVS must not fall inside a
  // handshake.
  m_romLoader = std::make_unique<RomLoader>(m_state, *m_files, *m_status, [this](std::uint8_t bit) {
    m_reload.ImageReplaced();
    if (m_quietLoad) {
      m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask | bit);
    } else {
      m_ports->MarkReady(bit);
    }
  });

  m_server0->SetConnectHandler([this](ServerConnection* c) { Server0ClientConnect(c); });
  m_server1->SetConnectHandler([this](ServerConnection* c) { Server1ClientConnect(c); });
  m_server2->SetConnectHandler([this](ServerConnection* c) { Server2ClientConnect(c); });
  m_server0->SetDisconnectHandler([this](ServerConnection* c) { Server0ClientDisconnect(c); });
  m_server1->SetDisconnectHandler([this](ServerConnection* c) { Server1ClientDisconnect(c); });
  m_server2->SetDisconnectHandler([this](ServerConnection* c) { Server2ClientDisconnect(c); });
  m_server0->SetReadHandler([this](ServerConnection*, std::uint8_t b) { Server0ClientRead(b); });
  m_server1->SetReadHandler([this](ServerConnection*, std::uint8_t b) { Server1ClientRead(b); });
  m_server2->SetReadHandler([this](ServerConnection*, std::uint8_t b) { Server2ClientRead(b); });
}

// The timers are cancelled first, since their callbacks capture this object.
LinkSide::~LinkSide() {
  m_loop.CancelTimer(m_reloadTimer);
  m_loop.CancelTimer(m_errorTimer);
  // The listeners go down with their sockets, without reaching the handlers.
  for (ServerSocket* server : {m_server0.get(), m_server1.get(), m_server2.get()}) {
    server->SetConnectHandler({});
    server->SetDisconnectHandler({});
    server->SetReadHandler({});
    server->SetRefusedHandler({});
    server->Stop();
  }
}

void LinkSide::FormCreate() {
  Guarded([this] { m_ports->FormCreate(); });
}

void LinkSide::FormCloseQuery() {
  Guarded([this] { m_ports->ClosePass(); });
}

void LinkSide::ButOpenClick() {
  Guarded([this] { m_ports->StartPass(); });
}

void LinkSide::ButCloseClick() {
  Guarded([this] { m_ports->StopPass(); });
}

void LinkSide::Load(const std::optional<std::string>& path) {
  Guarded([&] {
    m_reload.OperatorLoaded();
    LoadRom(path);
  });
}

void LinkSide::WatchedFileChanged(const std::string& path) {
  Guarded([&] {
    // Kept even when nothing is loaded yet: the waiting note and a later reload take the path from
    // here.
    m_watchedPath = path;
    Act(m_reload.FileChanged());
  });
}

void LinkSide::Act(WatchedReload::Action action) {
  switch (action) {
    case WatchedReload::Action::None:
      return;
    case WatchedReload::Action::LoadNow:
      ReloadWatchedFile(false);
      return;
    case WatchedReload::Action::LoadQuietly:
      ReloadWatchedFile(true);
      return;
    case WatchedReload::Action::NoteWaiting:
      m_events.Note(QStringLiteral("%1 changed: loading it after this transfer")
                        .arg(fileNameOf(m_watchedPath)));
      return;
    case WatchedReload::Action::StartSettling:
      // Replaces a wait still running, so at most one is pending and the full second counts from
      // the latest request.
      m_loop.CancelTimer(m_reloadTimer);
      m_reloadTimer = m_loop.StartTimer(kReloadAfterTransfer, [this] {
        // The id is spent once the timer fires. The callback runs outside any handler, so it needs
        // a guard of its own.
        m_reloadTimer = 0;
        Guarded([this] { Act(m_reload.Settled()); });
      });
      return;
  }
}

// A load that throws still ends for the window before the exception goes on to the caller.
LoadOutcome LinkSide::LoadRom(const std::optional<std::string>& path) {
  try {
    const LoadOutcome outcome = m_romLoader->Load(path);
    m_events.LoadDone();
    return outcome;
  } catch (...) {
    m_events.LoadDone();
    throw;
  }
}

// The quiet flag covers this one load; left up, it would make the operator's next load skip
// MarkReady too. A refused file comes back as an outcome and ends in a note, while an exception
// gives a note and is then rethrown for the enclosing guard to report as an error.
void LinkSide::ReloadWatchedFile(bool atHandshake) {
  const QString name = fileNameOf(m_watchedPath);
  m_quietLoad = atHandshake;
  LoadOutcome outcome = LoadOutcome::Incomplete;
  try {
    outcome = LoadRom(m_watchedPath);
  } catch (const std::exception& error) {
    m_quietLoad = false;
    m_events.Note(QStringLiteral("%1 changed: not loaded (%2); no image is loaded")
                      .arg(name, QString::fromUtf8(error.what())));
    throw;
  }
  m_quietLoad = false;
  // What became of the file, and so what the next transfer sends.
  const QString kept = m_state.ImageLoaded ? QStringLiteral("the image loaded before stays")
                                           : QStringLiteral("no image is loaded");
  switch (outcome) {
    case LoadOutcome::Loaded:
      m_events.Note(QStringLiteral("%1 changed: loaded again").arg(name));
      return;
    case LoadOutcome::NotOpened:
      m_events.Note(QStringLiteral("%1 changed: not loaded (no file to read); %2").arg(name, kept));
      return;
    case LoadOutcome::TooLarge:
      // The refused file's size is read from the record. The limit itself is already too large, so
      // the message names one byte less.
      m_events.Note(QStringLiteral("%1 changed: not loaded (%2 bytes, more than %3); %4")
                        .arg(name)
                        .arg(m_state.RomFileSize)
                        .arg(kRomSizeLimit - 1)
                        .arg(kept));
      return;
    case LoadOutcome::Incomplete:
      m_events.Note(QStringLiteral("%1 changed: not loaded (it changed while being read); %2")
                        .arg(name, kept));
      return;
  }
}

void LinkSide::HandshakeStarting() {
  // The handshake restarts at block 1: the one moment a waiting change can come in whole.
  Act(m_reload.HandshakeStarted());
  // Read after the action above, since a quiet load there can change ImageLoaded.
  m_reload.HandshakeHasImage(m_state.ImageLoaded);
}

void LinkSide::TransferEnded() { Act(m_reload.TransferFinished()); }

ListenerInfo LinkSide::Listener(std::size_t index) const {
  // An index above 2 makes at() throw std::out_of_range, which reaches the caller because no guard
  // stands here.
  const ServerSocket& server =
      *std::array{m_server0.get(), m_server1.get(), m_server2.get()}.at(index);
  return {server.Active(), server.Port(), server.ConnectionCount(), server.OpenConnectionCount()};
}

// Copies the whole record, ROM image included, so the result does not change as the link goes on.
LinkSnapshot LinkSide::Snapshot() const {
  return {m_state, {Listener(0), Listener(1), Listener(2)}};
}

// Keeps exceptions from leaving a handler: the body stops where it threw and the error is
// reported. Whatever it had changed by then stays changed.
template <typename Body>
void LinkSide::Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    ReportError(error.what());
  } catch (...) {
    ReportError("Unknown error");
  }
}

// Posts an error at once while there is room, otherwise counts it by text. With 256 posted and
// none taken, ten more of one text become a single held entry with a count of 10.
void LinkSide::ReportError(std::string text) {
  try {
    // While anything is held, new errors are held too, so they do not overtake it when the window
    // frees a place.
    if (m_errorsQueued < kErrorsQueuedAtMost && m_heldErrors.empty()) {
      ++m_errorsQueued;
      m_events.ShowError(QString::fromStdString(text), 1);
      return;
    }
    if (m_heldErrors.size() < kHeldErrorTextsAtMost || m_heldErrors.contains(text)) {
      ++m_heldErrors[std::move(text)];
    }
    if (m_errorTimer == 0) RetryHeldErrors();
  } catch (...) {
    // Out of memory for an error's text: nothing is left to show it with.
  }
}

// Sends held texts in the map's sorted order, not by arrival. Each takes one place whatever its
// count: with 255 queued and two texts held, one goes out and the other waits for the next retry.
void LinkSide::FlushHeldErrors() {
  while (!m_heldErrors.empty() && m_errorsQueued < kErrorsQueuedAtMost) {
    const auto first = m_heldErrors.begin();
    ++m_errorsQueued;
    m_events.ShowError(QString::fromStdString(first->first), first->second);
    m_heldErrors.erase(first);
  }
  if (!m_heldErrors.empty()) RetryHeldErrors();
}

// Call it only with no retry pending, as the old id would be overwritten. The id is cleared before
// the flush, which may start the next wait.
void LinkSide::RetryHeldErrors() {
  m_errorTimer = m_loop.StartTimer(kHeldErrorRetry, [this] {
    m_errorTimer = 0;
    FlushHeldErrors();
  });
}

// In this and the handlers below, the number is the listener's place in the array given to
// PortLinks and must match the server the handler was set on.
void LinkSide::Server0ClientConnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientConnect(0, connection); });
}

void LinkSide::Server1ClientConnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientConnect(1, connection); });
}

void LinkSide::Server2ClientConnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientConnect(2, connection); });
}

void LinkSide::Server0ClientDisconnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientDisconnect(0, connection); });
}

void LinkSide::Server1ClientDisconnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientDisconnect(1, connection); });
}

void LinkSide::Server2ClientDisconnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientDisconnect(2, connection); });
}

// Bytes come one per call, so each has its own guard.
void LinkSide::Server0ClientRead(std::uint8_t byte) {
  Guarded([&] { m_ports->ClientRead(0, byte); });
}

void LinkSide::Server1ClientRead(std::uint8_t byte) {
  Guarded([&] { m_ports->ClientRead(1, byte); });
}

void LinkSide::Server2ClientRead(std::uint8_t byte) {
  Guarded([&] { m_ports->ClientRead(2, byte); });
}
