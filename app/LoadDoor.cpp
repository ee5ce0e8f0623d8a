#include "LoadDoor.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <utility>

#include "ErrorThrottle.h"
#include "ImageReader.h"
#include "RomFileSystem.h"
#include "RomLoader.h"

namespace {

// A read that takes longer than this is said in the log: the operator sees why nothing happens.
constexpr std::chrono::milliseconds kSlowRead{1000};
// Silence is looked for in these steps: a transfer ends kTransferIdle to kTransferIdle + one step
// after its last trigger.
constexpr int kIdleSteps = 4;
constexpr std::chrono::milliseconds kIdleStep{kTransferIdle / kIdleSteps};

QString NameOf(const std::string& path) {
#ifdef _WIN32
  return QFileInfo(QString::fromUtf8(path)).fileName();
#else
  return QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName();
#endif
}

// How a note about a load begins: the file's name, and for the watch what made it load.
QString PrefixOf(const LoadRequest& request) {
  if (!request.path) return QStringLiteral("Open File");
  const QString name = NameOf(*request.path);
  return request.source == LoadSource::Watch ? name + QStringLiteral(" changed") : name;
}

QString ReasonOf(const RomRead& read) {
  switch (read.outcome) {
    case LoadOutcome::NotOpened:
      return read.path ? QStringLiteral("no file to read") : QStringLiteral("cancelled");
    case LoadOutcome::TooLarge:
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

LoadDoor::LoadDoor(LinkLoop& loop, ControllerState& state, LinkEvents& events,
                   ErrorThrottle& errors, MarkReady markReady)
    : m_loop(loop),
      m_state(state),
      m_events(events),
      m_errors(errors),
      m_markReady(std::move(markReady)),
      m_files(MakeSystemFileSystem()) {
  m_romLoader = std::make_unique<RomLoader>(m_state, *m_files, m_events, [this](std::uint8_t bit) {
    if (m_quietLoad) {
      m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask | bit);
    } else {
      m_markReady(bit);
    }
  });
  // A read comes back on its own thread; it is taken on the link's, if the door is still there.
  m_reader = std::make_unique<ImageReader>(
      m_files, [this, alive = std::weak_ptr<bool>(m_alive)](LoadId id, RomRead read) {
        m_loop.Post([this, alive, id, read = std::move(read)]() mutable {
          if (alive.lock()) ReadBack(id, std::move(read));
        });
      });
}

LoadDoor::~LoadDoor() {
  // Reads still out are left to end on their own; nothing of theirs reaches the door any more.
  m_reader.reset();
  m_alive.reset();
  for (const auto& [id, reading] : m_reading) m_loop.CancelTimer(reading.slowTimer);
  m_loop.CancelTimer(m_idleTimer);
}

void LoadDoor::LinkMayBeGone() {
  if (m_rule.UnderWay() && (m_state.ReadyMask & 7) != 7) EndTransfer(false);
}

void LoadDoor::Load(const LoadRequest& request) {
  m_errors.Guarded([&] {
    m_newest = std::max(m_newest, request.id);
    Reading& reading = m_reading[request.id];
    reading.request = request;
    const LoadId id = request.id;
    reading.slowTimer = m_loop.StartTimer(kSlowRead, [this, id] { SlowRead(id); });
    if (!m_reader->Start(id, request.path)) {
      RomRead refused;
      refused.outcome = LoadOutcome::Failed;
      refused.path = request.path;
      refused.error = "Earlier reads of files have not come back: the file system does not answer.";
      ReadBack(id, std::move(refused));
    }
  });
}

void LoadDoor::SetFileSystem(std::shared_ptr<RomFileSystem> files) {
  m_reader->SetFileSystem(std::move(files));
}

void LoadDoor::SlowRead(LoadId id) {
  const auto reading = m_reading.find(id);
  if (reading == m_reading.end()) return;
  reading->second.slowTimer = 0;
  reading->second.slow = true;
  m_events.Note(QStringLiteral("%1: reading the file is taking long (over %2 s); the link goes on")
                    .arg(PrefixOf(reading->second.request))
                    .arg(std::chrono::duration<double>(kSlowRead).count()));
}

void LoadDoor::ReadBack(LoadId id, RomRead read) {
  m_errors.Guarded([&] {
    const auto found = m_reading.find(id);
    if (found == m_reading.end()) return;
    Reading reading = std::move(found->second);
    m_reading.erase(found);
    m_loop.CancelTimer(reading.slowTimer);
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
    if (!m_rule.MustWait()) {
      Apply(std::move(load), false);
      return;
    }
    NoteWaiting(load);
    load.announced = true;
    if (load.read.outcome == LoadOutcome::Failed) {
      load.errorShown = true;
      m_errors.Report(load.read.error);
    }
    Report(id, LoadStage::Waiting);
    if (std::optional<Load_> superseded = m_rule.Hold(std::move(load))) {
      m_events.Note(QStringLiteral("%1: not loaded (a later load came first)")
                        .arg(PrefixOf(superseded->request)));
      Report(superseded->request.id, LoadStage::Superseded);
    }
  });
}

void LoadDoor::NoteWaiting(const Load_& load) {
  const QString prefix = PrefixOf(load.request);
  if (load.read.outcome == LoadOutcome::Loaded) {
    m_events.Note(QStringLiteral("%1: loading it after this transfer").arg(prefix));
    return;
  }
  m_events.Note(QStringLiteral("%1: not loaded (%2); the transfer under way goes on, then %3")
                    .arg(prefix, ReasonOf(load.read), LeftBy(load.read.outcome)));
}

void LoadDoor::Apply(Load_ load, bool inHandshake) {
  const QString prefix = PrefixOf(load.request);
  const LoadId id = load.request.id;
  const bool told = load.request.source == LoadSource::Watch || load.slow;
  // The image in place goes whatever the outcome: a refusal leaves its bytes in RomImage but no
  // image ready, so it will not go out (and whoever waits on it must hear so now).
  const auto imageGoes = [&](LoadOutcome) {
    if (m_inPlace && !m_inPlaceSent) Report(m_inPlace->id, LoadStage::Replaced);
    m_inPlace.reset();
  };
  m_quietLoad = inHandshake;
  LoadOutcome outcome = LoadOutcome::Failed;
  try {
    outcome = m_romLoader->Apply(load.read);
  } catch (...) {
    m_quietLoad = false;
    m_events.LoadDone();
    if (told && !load.announced) {
      m_events.Note(QStringLiteral("%1: not loaded (%2); %3")
                        .arg(prefix, ReasonOf(load.read), LeftBy(load.read.outcome)));
    }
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

void LoadDoor::Report(LoadId id, LoadStage stage) { m_events.LoadReached(id, stage); }

void LoadDoor::HandshakeStarting() {
  // The handshake restarts at block 1: the one moment within the link's run that a waiting load
  // can come in whole.
  if (std::optional<Load_> waiting = m_rule.HandshakeStarting()) {
    m_errors.Guarded([&] { Apply(std::move(*waiting), true); });
  }
  m_rule.Begun(m_state.ImageLoaded);
  m_sentNoted = false;
  m_loop.CancelTimer(m_idleTimer);
  m_idleTimer = 0;
  if (!m_rule.UnderWay()) return;
  m_triggersAtTick = m_triggers;
  m_quietTicks = 0;
  m_idleTimer = m_loop.StartTimer(kIdleStep, [this] { IdleTick(); });
}

void LoadDoor::TransferFinished() {
  // The completion text may come again 256 triggers later; the file that went is said once.
  if (!m_sentNoted && m_inPlace) {
    m_events.Note(QStringLiteral("%1 sent").arg(NameOf(m_inPlace->path.value_or(std::string()))));
    if (!m_inPlaceSent) Report(m_inPlace->id, LoadStage::Sent);
    m_inPlaceSent = true;
  }
  m_sentNoted = true;
  EndTransfer(true);
}

void LoadDoor::EndTransfer(bool lastBlockWent) {
  m_loop.CancelTimer(m_idleTimer);
  m_idleTimer = 0;
  // Before a waiting load takes effect, whose own look then replaces it.
  if (!lastBlockWent) m_events.TransferBrokenOff();
  if (std::optional<Load_> waiting = m_rule.Ended()) {
    m_errors.Guarded([&] { Apply(std::move(*waiting), false); });
  }
}

void LoadDoor::IdleTick() {
  m_idleTimer = 0;
  if (!m_rule.UnderWay()) return;
  if (m_triggers != m_triggersAtTick) {
    m_triggersAtTick = m_triggers;
    m_quietTicks = 0;
  } else if (++m_quietTicks >= kIdleSteps) {
    EndTransfer(false);
    return;
  }
  m_idleTimer = m_loop.StartTimer(kIdleStep, [this] { IdleTick(); });
}
