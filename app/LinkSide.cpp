/*
 * Feeds socket events to the ports, has image files read aside and decides when what was read may
 * take effect. A load goes from Load through ImageReader back to ReadBack, which applies it at
 * once or has m_door hold it while a transfer is under way; HandshakeStarting or EndTransfer then
 * releases it into Apply. ProtocolStatus sits between the protocol and the window so that a
 * transfer's start and end also reach the door. Socket events, button commands and finished reads
 * run in Guarded, which turns exceptions into error messages, and ReportError limits how many of
 * those are posted.
 */
#include "LinkSide.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <exception>

#include "ImageReader.h"
#include "LvsLink.h"
#include "PortLinks.h"
#include "RomFileSystem.h"
#include "RomLoader.h"
#include "ServerSocket.h"
#include "SocketBatch.h"

namespace {

// A read that takes longer than this is said in the log: the operator sees why nothing happens.
constexpr std::chrono::milliseconds kSlowRead{1000};
// Silence is looked for in these steps: a transfer ends kTransferIdle to kTransferIdle + one step
// after its last trigger.
constexpr int kIdleSteps = 4;
constexpr std::chrono::milliseconds kIdleStep{kTransferIdle / kIdleSteps};
// Errors posted and not yet taken by the window; past this a flood is counted, not queued.
constexpr std::int64_t kErrorsQueuedAtMost = 256;
// Counts distinct texts, not errors: repeats of a held text only raise its count.
constexpr std::size_t kHeldErrorTextsAtMost = 16;
constexpr std::chrono::milliseconds kHeldErrorRetry{50};

// The path is UTF-8 on Windows and in the file system's own encoding elsewhere, so each needs its
// own decoding before the folders are dropped.
QString NameOf(const std::string& path) {
#ifdef _WIN32
  return QFileInfo(QString::fromUtf8(path)).fileName();
#else
  return QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName();
#endif
}

// How a note about a load begins: the file's name, and for the watch what made it load.
QString PrefixOf(const LoadRequest& request) {
  // A request without a path names no file; for a NotOpened read ReasonOf then says "cancelled".
  // With a path, /roms/game.rom gives "game.rom", or "game.rom changed" from the watch.
  if (!request.path) return QStringLiteral("Open File");
  const QString name = NameOf(*request.path);
  return request.source == LoadSource::Watch ? name + QStringLiteral(" changed") : name;
}

QString ReasonOf(const RomRead& read) {
  switch (read.outcome) {
    case LoadOutcome::NotOpened:
      return read.path ? QStringLiteral("no file to read") : QStringLiteral("cancelled");
    case LoadOutcome::TooLarge:
      // The limit itself is already too large, so the text names the limit less one as the most
      // allowed.
      return QStringLiteral("%1 bytes, more than %2")
          .arg(read.size.value_or(0))
          .arg(kRomSizeLimit - 1);
    case LoadOutcome::Incomplete:
      return QStringLiteral("it changed while being read");
    case LoadOutcome::Failed:
      return QString::fromUtf8(read.error);
    case LoadOutcome::Loaded:
      break;
  }
  return {};
}

// What a load that took no image leaves for the next transfer: a refusal clears bit 3, so no
// emulator is initialised for the image before; a failed read leaves no image at all.
QString LeftBy(LoadOutcome outcome) {
  return outcome == LoadOutcome::NotOpened || outcome == LoadOutcome::TooLarge
             ? QStringLiteral("no image is ready")
             : QStringLiteral("no image is loaded");
}

}  // namespace

// The protocol's and the loader's status view: everything goes on to the window, and the
// transfer's start and end also drive the door.
class LinkSide::ProtocolStatus : public RomView {
 public:
  explicit ProtocolStatus(LinkSide& side) : m_side(side) {}

  void SetStatusText(std::string_view utf8) override { m_side.m_events.SetStatusText(utf8); }
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    // This comes before the window is told, because a waiting load may be applied here. The
    // blockTotal argument was worked out before that, so for this step the total is read afresh
    // from m_state.
    if (step == TransferStep::HandshakeStarted) m_side.HandshakeStarting();
    m_side.m_events.ShowTransferStep(
        step, blocksSent,
        step == TransferStep::HandshakeStarted ? m_side.m_state.BlockTotal : blockTotal);
    // The window hears of the end first; a waiting load applied by TransferFinished then shows its
    // own state after it.
    if (step == TransferStep::Finished) m_side.TransferFinished();
  }
  void ClearDialogFileName() override { m_side.m_events.ClearDialogFileName(); }

 private:
  LinkSide& m_side;
};

LinkSide::LinkSide(LinkLoop& loop, ControllerState& state, LinkEvents& events, ListenPlace place)
    : m_loop(loop), m_state(state), m_events(events) {
  m_batch = std::make_unique<SocketBatch>();
  m_server0 = std::make_unique<ServerSocket>(m_loop, *m_batch);
  m_server1 = std::make_unique<ServerSocket>(m_loop, *m_batch);
  m_server2 = std::make_unique<ServerSocket>(m_loop, *m_batch);
  m_status = std::make_unique<ProtocolStatus>(*this);
  m_ports = std::make_unique<PortLinks>(
      m_state, std::array{m_server0.get(), m_server1.get(), m_server2.get()}, m_events);
  m_ports->SetPlace(std::move(place));
  m_ports->SetLoop(&m_loop);
  m_protocol = std::make_unique<LvsLink>(m_state, *m_ports, *m_status);
  m_ports->SetLink(m_protocol.get());
  m_files = MakeSystemFileSystem();
  // A load applied during a handshake runs inside the protocol's own status call, so its bit is
  // set directly in ReadyMask instead of going through MarkReady. Other loads take the MarkReady
  // way.
  m_romLoader = std::make_unique<RomLoader>(m_state, *m_files, *m_status, [this](std::uint8_t bit) {
    if (m_quietLoad) {
      m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask | bit);
    } else {
      m_ports->MarkReady(bit);
    }
  });

  // A read comes back on its own thread; it is taken on the link's, if the link is still there.
  m_reader = std::make_unique<ImageReader>(
      m_files, [this, alive = std::weak_ptr<bool>(m_alive)](LoadId id, RomRead read) {
        // The weak pointer is tested in the posted task, not on the reading thread, so the test
        // and the use of this both happen on the link's thread. The task is mutable so that the
        // read can be moved on rather than copied.
        m_loop.Post([this, alive, id, read = std::move(read)]() mutable {
          if (alive.lock()) ReadBack(id, std::move(read));
        });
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

LinkSide::~LinkSide() {
  // Reads still out are left to end on their own; nothing of theirs reaches this side any more.
  m_reader.reset();
  // From here on a ReadBack task already posted finds its weak pointer expired and does nothing.
  m_alive.reset();
  // The timers' callbacks capture this, so none may outlive the object. An id of 0 means no timer
  // is running.
  for (const auto& [id, reading] : m_reading) m_loop.CancelTimer(reading.slowTimer);
  m_loop.CancelTimer(m_idleTimer);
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
  // This must follow StopPass, since it judges by the ReadyMask that the pass leaves. Being
  // guarded separately, it runs even when the pass throws.
  Guarded([this] { EndTransferIfLinkGone(); });
}

void LinkSide::Load(const LoadRequest& request) {
  Guarded([&] {
    // The maximum keeps a request with a lower id from taking back the place of a newer one.
    m_newest = std::max(m_newest, request.id);
    // The entry is made before the read starts, because ReadBack ignores ids it does not find
    // here.
    Reading& reading = m_reading[request.id];
    reading.request = request;
    const LoadId id = request.id;
    reading.slowTimer = m_loop.StartTimer(kSlowRead, [this, id] { SlowRead(id); });
    // When the reader takes no more reads, a failed result is made up and sent the usual way, so
    // the slow timer is cancelled and the load still reaches a final stage.
    if (!m_reader->Start(id, request.path)) {
      RomRead refused;
      refused.outcome = LoadOutcome::Failed;
      refused.path = request.path;
      refused.error = "Earlier reads of files have not come back: the file system does not answer.";
      ReadBack(id, std::move(refused));
    }
  });
}

void LinkSide::SetFileSystem(std::shared_ptr<RomFileSystem> files) {
  // Only the reader changes over; m_romLoader keeps its reference to the object in m_files.
  m_reader->SetFileSystem(std::move(files));
}

void LinkSide::SlowRead(LoadId id) {
  const auto reading = m_reading.find(id);
  if (reading == m_reading.end()) return;
  // The timer has fired, so its id is forgotten and ReadBack has nothing left to cancel. The slow
  // flag makes the load's outcome worth a note later, as the operator has been told of the delay.
  reading->second.slowTimer = 0;
  reading->second.slow = true;
  m_events.Note(QStringLiteral("%1: reading the file is taking long (over %2 s); the link goes on")
                    .arg(PrefixOf(reading->second.request))
                    .arg(std::chrono::duration<double>(kSlowRead).count()));
}

void LinkSide::ReadBack(LoadId id, RomRead read) {
  Guarded([&] {
    const auto found = m_reading.find(id);
    if (found == m_reading.end()) return;
    Reading reading = std::move(found->second);
    // Taking the entry out first means an id is dealt with once; a second result for it would
    // return above.
    m_reading.erase(found);
    m_loop.CancelTimer(reading.slowTimer);
    // If load 5 is requested while 4 is still being read, 4 is dropped on its return, even if 5
    // has not come back yet or fails later.
    if (id != m_newest) {
      // The operator's later choice counts, whichever read ends first.
      if (reading.slow) {
        m_events.Note(QStringLiteral("%1: not loaded (a later load came first)")
                          .arg(PrefixOf(reading.request)));
      }
      Report(id, LoadStage::Superseded);
      return;
    }
    Load_ load{reading.request, std::move(read), reading.slow};
    if (!m_door.MustWait()) {
      Apply(std::move(load), false);
      return;
    }
    NoteWaiting(load);
    // Apply checks this flag, so a load refused or failed while waiting is not noted a second time
    // when its turn comes.
    load.announced = true;
    // A failed read's error is shown now rather than at the transfer's end; errorShown then keeps
    // Apply from rethrowing it.
    if (load.read.outcome == LoadOutcome::Failed) {
      load.errorShown = true;
      ReportError(load.read.error);
    }
    Report(id, LoadStage::Waiting);
    // The door holds one load at a time: Hold hands back the one it displaces, which is then
    // reported as superseded.
    if (std::optional<Load_> superseded = m_door.Hold(std::move(load))) {
      m_events.Note(QStringLiteral("%1: not loaded (a later load came first)")
                        .arg(PrefixOf(superseded->request)));
      Report(superseded->request.id, LoadStage::Superseded);
    }
  });
}

void LinkSide::NoteWaiting(const Load_& load) {
  const QString prefix = PrefixOf(load.request);
  if (load.read.outcome == LoadOutcome::Loaded) {
    m_events.Note(QStringLiteral("%1: loading it after this transfer").arg(prefix));
    return;
  }
  // A file that changed during reading gives "game.rom: not loaded (it changed while being read);
  // the transfer under way goes on, then no image is loaded". Filling all three places in one arg
  // call leaves a percent sign in a file name untouched.
  m_events.Note(QStringLiteral("%1: not loaded (%2); the transfer under way goes on, then %3")
                    .arg(prefix, ReasonOf(load.read), LeftBy(load.read.outcome)));
}

// Puts a finished read into effect through m_romLoader, then tells the window, settles the fate of
// the image before and reports this load's stage. An exception from the loader goes on to the
// caller's Guarded after the same bookkeeping, unless its error was already shown.
void LinkSide::Apply(Load_ load, bool inHandshake) {
  const QString prefix = PrefixOf(load.request);
  const LoadId id = load.request.id;
  // Loads from the watch and slow ones are commented on in the log; a quick one the operator chose
  // gets no note unless it had to wait.
  const bool told = load.request.source == LoadSource::Watch || load.slow;
  // The image in place goes, unless the load only refused: then it stays in RomImage.
  const auto imageGoes = [&](LoadOutcome outcome) {
    if (outcome == LoadOutcome::NotOpened || outcome == LoadOutcome::TooLarge) return;
    // An image that was sent has already reported Sent, so only one that never went counts as
    // replaced.
    if (m_inPlace && !m_inPlaceSent) Report(m_inPlace->id, LoadStage::Replaced);
    m_inPlace.reset();
  };
  m_quietLoad = inHandshake;
  LoadOutcome outcome = LoadOutcome::Failed;
  try {
    outcome = m_romLoader->Apply(load.read);
  } catch (...) {
    // The flag is cleared on both ways out; left set, it would make the next ordinary load skip
    // MarkReady.
    m_quietLoad = false;
    m_events.LoadDone();
    if (told && !load.announced) {
      m_events.Note(QStringLiteral("%1: not loaded (%2); %3")
                        .arg(prefix, ReasonOf(load.read), LeftBy(load.read.outcome)));
    }
    // The loader returned no outcome, so the read's own outcome decides whether the old image
    // goes.
    imageGoes(load.read.outcome);
    Report(id, LoadStage::NotLoaded);
    if (load.errorShown && load.read.outcome == LoadOutcome::Failed) return;
    throw;
  }
  m_quietLoad = false;
  m_events.LoadDone();
  imageGoes(outcome);
  if (outcome == LoadOutcome::Loaded) {
    m_inPlace = load.request;
    m_inPlaceSent = false;
    if (load.request.source == LoadSource::Watch) {
      m_events.Note(QStringLiteral("%1: loaded again").arg(prefix));
    } else if (told || load.announced) {
      m_events.Note(QStringLiteral("%1: loaded").arg(prefix));
    }
    Report(id, LoadStage::InPlace);
    return;
  }
  if (told && !load.announced) {
    m_events.Note(QStringLiteral("%1: not loaded (%2); %3")
                      .arg(prefix, ReasonOf(load.read), LeftBy(outcome)));
  }
  Report(id, LoadStage::NotLoaded);
}

void LinkSide::Report(LoadId id, LoadStage stage) { m_events.LoadReached(id, stage); }

void LinkSide::HandshakeStarting() {
  // The handshake restarts at block 1: the one moment within the link's run that a waiting load
  // can come in whole.
  if (std::optional<Load_> waiting = m_door.HandshakeStarting()) {
    Guarded([&] { Apply(std::move(*waiting), true); });
  }
  // Begun comes after the waiting load, so that it sees whether the image now in place is loaded.
  m_door.Begun(m_state.ImageLoaded);
  m_sentNoted = false;
  // A handshake can restart while the ticks of the last one still run; they are stopped so that
  // only one idle timer exists.
  m_loop.CancelTimer(m_idleTimer);
  m_idleTimer = 0;
  if (!m_door.UnderWay()) return;
  m_triggersAtTick = m_triggers;
  m_quietTicks = 0;
  m_idleTimer = m_loop.StartTimer(kIdleStep, [this] { IdleTick(); });
}

void LinkSide::TransferFinished() {
  // The completion text may come again 256 triggers later; the file that went is said once.
  if (!m_sentNoted && m_inPlace) {
    m_events.Note(QStringLiteral("%1 sent").arg(NameOf(m_inPlace->path.value_or(std::string()))));
    // The note appears once per transfer, but the stage is reported once per image: sending the
    // same image again adds a note and no second Sent.
    if (!m_inPlaceSent) Report(m_inPlace->id, LoadStage::Sent);
    m_inPlaceSent = true;
  }
  m_sentNoted = true;
  // This comes last, since a waiting load applied in it replaces m_inPlace, which the lines above
  // still need.
  EndTransfer(true);
}

void LinkSide::EndTransfer(bool lastBlockWent) {
  m_loop.CancelTimer(m_idleTimer);
  m_idleTimer = 0;
  // Before a waiting load takes effect, whose own look then replaces it.
  if (!lastBlockWent) m_events.TransferBrokenOff();
  // The transfer is over, so the load is applied the ordinary way, with its ready bit going
  // through MarkReady.
  if (std::optional<Load_> waiting = m_door.Ended()) {
    Guarded([&] { Apply(std::move(*waiting), false); });
  }
}

void LinkSide::EndTransferIfLinkGone() {
  // All three low bits must still be set for the transfer to go on: a mask of 15 gives 7 and it
  // does, a mask of 13 gives 5 and it ends.
  if (m_door.UnderWay() && (m_state.ReadyMask & 7) != 7) EndTransfer(false);
}

void LinkSide::IdleTick() {
  m_idleTimer = 0;
  if (!m_door.UnderWay()) return;
  // A trigger just before a tick is noticed at once and the fourth quiet tick ends the transfer,
  // four steps later. One just after a tick is noticed a step later, which makes five.
  if (m_triggers != m_triggersAtTick) {
    m_triggersAtTick = m_triggers;
    m_quietTicks = 0;
  } else if (++m_quietTicks >= kIdleSteps) {
    EndTransfer(false);
    // No new tick is started here; the next handshake starts them again.
    return;
  }
  m_idleTimer = m_loop.StartTimer(kIdleStep, [this] { IdleTick(); });
}

ListenerInfo LinkSide::Listener(std::size_t index) const {
  // The array is a temporary, but the reference is to the socket itself and stays valid. An index
  // above 2 throws std::out_of_range.
  const ServerSocket& server =
      *std::array{m_server0.get(), m_server1.get(), m_server2.get()}.at(index);
  return {server.Active(), server.Port(), server.ConnectionCount(), server.OpenConnectionCount()};
}

LinkSnapshot LinkSide::Snapshot() const {
  return {m_state, {Listener(0), Listener(1), Listener(2)}};
}

// Runs one step and turns whatever it throws into an error message, so nothing escapes into the
// loop or the sockets. Steps guarded one after another are independent, and an error in a nested
// one does not undo the outer.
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

void LinkSide::ReportError(std::string text) {
  try {
    // While texts are held, new errors join them instead of overtaking them, even if the queue has
    // room again.
    if (m_errorsQueued < kErrorsQueuedAtMost && m_heldErrors.empty()) {
      ++m_errorsQueued;
      m_events.ShowError(QString::fromStdString(text), 1);
      return;
    }
    // With sixteen texts held, a new seventeenth is dropped, while a repeat of a held one is still
    // counted. An error held three times is later shown once, with times at 3.
    if (m_heldErrors.size() < kHeldErrorTextsAtMost || m_heldErrors.contains(text)) {
      ++m_heldErrors[std::move(text)];
    }
    // One retry timer serves all the held texts.
    if (m_errorTimer == 0) RetryHeldErrors();
  } catch (...) {
    // Out of memory for an error's text: nothing is left to show it with.
  }
}

void LinkSide::FlushHeldErrors() {
  // Posts held texts until none is left or the queue is full again; in the second case another
  // retry is set.
  while (!m_heldErrors.empty() && m_errorsQueued < kErrorsQueuedAtMost) {
    const auto first = m_heldErrors.begin();
    ++m_errorsQueued;
    m_events.ShowError(QString::fromStdString(first->first), first->second);
    m_heldErrors.erase(first);
  }
  if (!m_heldErrors.empty()) RetryHeldErrors();
}

void LinkSide::RetryHeldErrors() {
  m_errorTimer = m_loop.StartTimer(kHeldErrorRetry, [this] {
    // Cleared before the flush, which may start the next timer and store its id here.
    m_errorTimer = 0;
    FlushHeldErrors();
  });
}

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
  // Checked after the ports have handled the departure, because the test reads the ReadyMask they
  // leave.
  Guarded([this] { EndTransferIfLinkGone(); });
}

void LinkSide::Server1ClientDisconnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientDisconnect(1, connection); });
  Guarded([this] { EndTransferIfLinkGone(); });
}

void LinkSide::Server2ClientDisconnect(ServerConnection* connection) {
  Guarded([&] { m_ports->ClientDisconnect(2, connection); });
  Guarded([this] { EndTransferIfLinkGone(); });
}

void LinkSide::Server0ClientRead(std::uint8_t byte) {
  // Counted before the byte is handled and outside the guard, so an error in handling it does not
  // make the emulator look silent. Zero bytes on the other two ports are not counted and do not
  // keep a transfer alive.
  if (byte == 0) ++m_triggers;
  Guarded([&] { m_ports->ClientRead(0, byte); });
}

void LinkSide::Server1ClientRead(std::uint8_t byte) {
  Guarded([&] { m_ports->ClientRead(1, byte); });
}

void LinkSide::Server2ClientRead(std::uint8_t byte) {
  Guarded([&] { m_ports->ClientRead(2, byte); });
}
