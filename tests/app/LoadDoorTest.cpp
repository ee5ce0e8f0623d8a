// The one door for loads, on a link loop of the test's own: which load takes effect when, what
// each load is told, and when a transfer is seen to end.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ErrorThrottle.h"
#include "LinkEvents.h"
#include "LinkLoop.h"
#include "LoadDoor.h"
#include "QtPrinters.h"
#include "RomFileSystem.h"

namespace {

constexpr std::uint8_t kImageReady = 8;  // ReadyMask's bit 3

// What the door tells the window, kept for the checks.
class RecordedEvents final : public LinkEvents {
 public:
  void AppendLog(const QString&, LogStyle) override {}
  void SetPortTicked(std::uint8_t, bool) override {}
  void SetStatusText(std::string_view) override {}
  void ClearDialogFileName() override {}
  void LoadDone() override {}
  void LoadReached(LoadId id, LoadStage stage) override { stages[id].push_back(stage); }
  void TransferBrokenOff() override { ++brokenOff; }
  void Note(const QString& line) override { notes << line; }
  void ShowError(const QString& text, std::int64_t) override { errors << text; }

  std::map<LoadId, std::vector<LoadStage>> stages;
  QStringList notes;
  QStringList errors;
  int brokenOff = 0;
};

// The real file system, except that the reads of files named held wait until the test lets them.
class HeldFiles final : public RomFileSystem {
 public:
  void Hold(const std::string& path) {
    const std::lock_guard lock(m_lock);
    m_held.insert(path);
  }
  void Release() {
    const std::lock_guard lock(m_lock);
    m_held.clear();
    m_wake.notify_all();
  }

  bool IsRegularFile(const std::string& path) override { return m_real->IsRegularFile(path); }
  std::unique_ptr<RomFileHandle> Open(const std::string& path) override {
    std::unique_lock lock(m_lock);
    m_wake.wait(lock, [&] { return !m_held.contains(path); });
    lock.unlock();
    return m_real->Open(path);
  }
  bool IsOpenRegularFile(RomFileHandle& file) override { return m_real->IsOpenRegularFile(file); }
  std::int64_t Size(RomFileHandle& file) override { return m_real->Size(file); }
  std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) override {
    return m_real->Read(file, into, count);
  }
  void Close(RomFileHandle& file) override { m_real->Close(file); }

 private:
  std::unique_ptr<RomFileSystem> m_real = MakeSystemFileSystem();
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::set<std::string> m_held;  // under m_lock
};

class LoadDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_state.ReadyMask = 7;  // the emulator's three clients are there
    m_door.SetFileSystem(m_files);
  }
  void TearDown() override { m_files->Release(); }

  std::string Path(const char* name) const {
    return m_dir.filePath(QString::fromLatin1(name)).toStdString();
  }
  // Loads a file of 300 bytes (two blocks) by that name, without waiting for its read; of -1
  // bytes: none is there.
  LoadId StartLoad(const char* name, int bytes = 300) {
    if (bytes >= 0) {
      QFile file(QString::fromStdString(Path(name)));
      EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      EXPECT_EQ(file.write(QByteArray(bytes, 'x')), bytes);
      file.close();
    }
    const LoadId id = ++m_lastId;
    m_names[name] = id;
    m_door.Load(LoadRequest{id, LoadSource::Named, Path(name)});
    return id;
  }
  // Loads it and waits until its read has come back.
  void Load(const char* name, int bytes = 300) {
    const LoadId id = StartLoad(name, bytes);
    ASSERT_TRUE(RunUntil([&] { return m_events.stages.contains(id); })) << name;
  }
  // Runs the link loop until done; meanwhile a transfer under way triggers, as a running one does.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (m_triggering) m_door.Triggered();
      m_loop.RunOnce(5);
    }
    return true;
  }
  // The protocol's handshake, with the image in place if there is one.
  void Handshake() {
    m_door.HandshakeStarting();
    m_triggering = true;
  }
  void Finished() { m_door.TransferFinished(); }
  std::vector<LoadStage> StagesOf(const char* name) {
    return m_names.contains(name) ? m_events.stages[m_names[name]] : std::vector<LoadStage>{};
  }

  QTemporaryDir m_dir;
  LinkLoop m_loop;
  ControllerState m_state;
  RecordedEvents m_events;
  std::vector<std::uint8_t> m_marked;  // the bits set as a load between transfers sets them
  ErrorThrottle m_errors{m_loop, [this](const std::string& text, std::int64_t times) {
                           m_events.ShowError(QString::fromStdString(text), times);
                         }};
  LoadDoor m_door{m_loop, m_state, m_events, m_errors, [this](std::uint8_t bit) {
                    m_marked.push_back(bit);
                    m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask | bit);
                  }};
  std::shared_ptr<HeldFiles> m_files = std::make_shared<HeldFiles>();
  std::map<std::string, LoadId> m_names;
  LoadId m_lastId = 0;
  bool m_triggering = false;
};

using enum LoadStage;

// What the protocol and the link do around the loads of a case.
enum class Step {
  LoadA,
  LoadB,
  LoadC,
  LoadBTooLarge,  // refused: more than an image may have
  LoadBMissing,   // refused: not there
  Handshake,
  Finished,
  ClientLeaves,  // port 5's client goes: the link is down
  LinkStands,    // a client of another port came and went: the link is still whole
  FallsSilent,   // the emulator stops triggering, until the transfer is seen to end
};

struct DoorCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<LoadStage> a, b, c;  // the stages each load reached
  int brokenOff;
  std::size_t initsAskedFor;  // loads that took effect between transfers, with InitLVS
  QStringList notes;
  bool imageReady = true;  // after the last step
};

std::vector<DoorCase> DoorCases() {
  using S = Step;
  return {
      {"BetweenTransfersALoadTakesEffectAtOnce",
       {S::LoadA, S::LoadB},
       {InPlace, Replaced},
       {InPlace},
       {},
       0,
       2,
       {}},
      {"DuringATransferALoadWaitsForItsEnd",
       {S::LoadA, S::Handshake, S::LoadB, S::Finished},
       {InPlace, Sent},
       {Waiting, InPlace},
       {},
       0,
       2,
       {"b.rom: loading it after this transfer", "a.rom sent", "b.rom: loaded"}},
      {"TheNewestWaitingLoadSupersedesTheOneBefore",
       {S::LoadA, S::Handshake, S::LoadB, S::LoadC, S::Finished},
       {InPlace, Sent},
       {Waiting, Superseded},
       {Waiting, InPlace},
       0,
       2,
       {"b.rom: loading it after this transfer", "c.rom: loading it after this transfer",
        "b.rom: not loaded (a later load came first)", "a.rom sent", "c.rom: loaded"}},
      {"AHandshakeBegunAgainTakesTheWaitingLoadInWithoutInitLvs",
       {S::LoadA, S::Handshake, S::LoadB, S::Handshake},
       {InPlace, Replaced},
       {Waiting, InPlace},
       {},
       0,
       1,
       {"b.rom: loading it after this transfer", "b.rom: loaded"}},
      {"TheLinkGoingDownBreaksTheTransferOff",
       {S::LoadA, S::Handshake, S::LoadB, S::ClientLeaves},
       {InPlace, Replaced},
       {Waiting, InPlace},
       {},
       1,
       2,
       {"b.rom: loading it after this transfer", "b.rom: loaded"}},
      {"WhileTheLinkStandsTheTransferGoesOn",
       {S::LoadA, S::Handshake, S::LoadB, S::LinkStands},
       {InPlace},
       {Waiting},
       {},
       0,
       1,
       {"b.rom: loading it after this transfer"}},
      {"ATransferTheEmulatorFallsSilentInEnds",
       {S::LoadA, S::Handshake, S::LoadB, S::FallsSilent},
       {InPlace, Replaced},
       {Waiting, InPlace},
       {},
       1,
       2,
       {"b.rom: loading it after this transfer", "b.rom: loaded"}},
      {"AHandshakeWithoutAnImageHoldsNoLoadBack",
       {S::Handshake, S::LoadA},
       {InPlace},
       {},
       {},
       0,
       1,
       {}},
      // A refusal leaves no image ready: the one in place will not go out, and says so.
      {"ARefusedLoadBetweenTransfersReplacesTheImageInPlace",
       {S::LoadA, S::LoadBTooLarge},
       {InPlace, Replaced},
       {NotLoaded},
       {},
       0,
       1,
       {},
       false},
      {"AMissingFileBetweenTransfersReplacesTheImageInPlace",
       {S::LoadA, S::LoadBMissing},
       {InPlace, Replaced},
       {NotLoaded},
       {},
       0,
       1,
       {},
       false},
      {"ARefusedLoadDuringATransferLetsItFinishWithItsImage",
       {S::LoadA, S::Handshake, S::LoadBTooLarge, S::Finished},
       {InPlace, Sent},
       {Waiting, NotLoaded},
       {},
       0,
       1,
       {"b.rom: not loaded (48896 bytes, more than 48895); the transfer under way goes on, then "
        "no image is ready",
        "a.rom sent"},
       false},
      {"ACompletionShownAgainIsToldOnce",
       {S::LoadA, S::Handshake, S::Finished, S::Finished, S::LoadB},
       {InPlace, Sent},
       {InPlace},
       {},
       0,
       2,
       {"a.rom sent"}},
  };
}

void PrintTo(const DoorCase& c, std::ostream* out) { *out << c.name; }

class DoorDecisions : public LoadDoorTest, public ::testing::WithParamInterface<DoorCase> {};

TEST_P(DoorDecisions, EachLoadTakesEffectWhenTheRuleSays) {
  const DoorCase& c = GetParam();
  for (const Step step : c.steps) {
    switch (step) {
      case Step::LoadA:
        Load("a.rom");
        break;
      case Step::LoadB:
        Load("b.rom");
        break;
      case Step::LoadC:
        Load("c.rom");
        break;
      case Step::LoadBTooLarge:
        Load("b.rom", 48896);
        break;
      case Step::LoadBMissing:
        Load("b.rom", -1);
        break;
      case Step::Handshake:
        Handshake();
        break;
      case Step::Finished:
        Finished();
        break;
      case Step::ClientLeaves:
        m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~1);
        m_door.LinkMayBeGone();
        break;
      case Step::LinkStands:
        m_door.LinkMayBeGone();
        break;
      case Step::FallsSilent:
        m_triggering = false;
        ASSERT_TRUE(RunUntil([&] { return m_events.brokenOff > 0; }));
        break;
    }
  }
  EXPECT_EQ(StagesOf("a.rom"), c.a);
  EXPECT_EQ(StagesOf("b.rom"), c.b);
  EXPECT_EQ(StagesOf("c.rom"), c.c);
  EXPECT_EQ(m_events.brokenOff, c.brokenOff);
  EXPECT_EQ(m_marked.size(), c.initsAskedFor);
  EXPECT_EQ(m_events.notes, c.notes);
  EXPECT_TRUE(m_events.errors.isEmpty()) << m_events.errors.join(u'\n').toStdString();
  // Whatever took effect last left an image ready for the next handshake, unless it refused.
  EXPECT_EQ((m_state.ReadyMask & kImageReady) != 0, c.imageReady);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoorDecisions, ::testing::ValuesIn(DoorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadDoorTest, TheLaterLoadCountsWhicheverReadEndsFirst) {
  m_files->Hold(Path("a.rom"));
  const LoadId a = StartLoad("a.rom");
  Load("b.rom");
  EXPECT_EQ(StagesOf("b.rom"), std::vector{InPlace});
  m_files->Release();
  ASSERT_TRUE(RunUntil([&] { return m_events.stages.contains(a); }));
  EXPECT_EQ(StagesOf("a.rom"), std::vector{Superseded});
  EXPECT_EQ(StagesOf("b.rom"), std::vector{InPlace});
}

}  // namespace
