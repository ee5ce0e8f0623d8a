// One image per transfer, across every way of loading: what each outcome of a load does while
// the link is idle, during a transfer and after a transfer the emulator gave up. The transfer
// under way must go out byte-exact with the image it began with and never stall; the next
// handshake gets the newest accepted image; the window says what happened.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "SingleInstance.h"
#include "WindowHarness.h"

namespace {

// The real file system, except for the files a test names: their reads can be made to fail, to
// find a size the bytes do not have, to take long, or to hang until the test lets them go.
class ScriptedFiles : public RomFileSystem {
 public:
  enum class Mode { Normal, FailOpen, WrongSize, Slow, Hang };

  void Set(const std::string& name, Mode mode) {
    const std::lock_guard lock(m_lock);
    m_modes[name] = mode;
  }
  // Lets every hanging read go on.
  void Release() {
    const std::lock_guard lock(m_lock);
    m_released = true;
    m_wake.notify_all();
  }
  int Hanging() const {
    const std::lock_guard lock(m_lock);
    return m_hanging;
  }

  bool IsRegularFile(const std::string& path) override { return m_real->IsRegularFile(path); }
  std::unique_ptr<RomFileHandle> Open(const std::string& path) override {
    const Mode mode = ModeOf(path);
    if (mode == Mode::FailOpen) {
      throw std::runtime_error("Cannot open file \"" + path +
                               "\". The process cannot access the file because it is being used "
                               "by another process.");
    }
    auto file = std::make_unique<File>();
    file->real = m_real->Open(path);
    file->mode = mode;
    return file;
  }
  bool IsOpenRegularFile(RomFileHandle& file) override {
    return m_real->IsOpenRegularFile(*Own(file).real);
  }
  std::int64_t Size(RomFileHandle& file) override {
    const std::int64_t size = m_real->Size(*Own(file).real);
    return Own(file).mode == Mode::WrongSize ? size + 1 : size;
  }
  std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) override {
    File& own = Own(file);
    if (own.mode == Mode::Slow && !own.waited) {
      own.waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    if (own.mode == Mode::Hang && !own.waited) {
      own.waited = true;
      std::unique_lock lock(m_lock);
      ++m_hanging;
      m_wake.wait(lock, [this] { return m_released; });
      --m_hanging;
    }
    return m_real->Read(*own.real, into, count);
  }
  void Close(RomFileHandle& file) override { m_real->Close(*Own(file).real); }

 private:
  struct File : RomFileHandle {
    std::unique_ptr<RomFileHandle> real;
    Mode mode = Mode::Normal;
    bool waited = false;
  };
  static File& Own(RomFileHandle& file) { return dynamic_cast<File&>(file); }
  Mode ModeOf(const std::string& path) {
    const std::lock_guard lock(m_lock);
    const auto found =
        m_modes.find(QFileInfo(QString::fromStdString(path)).fileName().toStdString());
    return found == m_modes.end() ? Mode::Normal : found->second;
  }

  std::unique_ptr<RomFileSystem> m_real = MakeSystemFileSystem();
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<std::string, Mode> m_modes;  // by file name
  bool m_released = false;
  int m_hanging = 0;
};

// Holds the loader's thread at a point until the test's thread lets it go on.
class Gate {
 public:
  void Open() {
    if (!IsOpen()) m_promise.set_value();
  }
  bool IsOpen() const {
    return m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void Wait() const {
    if (m_future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      throw std::runtime_error("the test never opened the gate");
    }
  }

 private:
  std::promise<void> m_promise;
  std::shared_future<void> m_future = m_promise.get_future().share();
};

enum class Way { Dialog, CtrlO, F5, Drop, HandOff, Watch };
enum class Outcome { Accepted, TooLarge, OpenFails, ChangesWhileRead, Slow };
// When the load comes: nothing runs; a transfer runs (it ends with its last block); a transfer
// was given up by the emulator (silence), its connections went, or Stop was pressed.
enum class When { Idle, MidTransfer, Silence, Disconnected, Stopped };

struct Case {
  Way way;
  Outcome outcome;
  When when;
};

const char* Name(Way way) {
  switch (way) {
    case Way::Dialog:
      return "Dialog";
    case Way::CtrlO:
      return "CtrlO";
    case Way::F5:
      return "F5";
    case Way::Drop:
      return "Drop";
    case Way::HandOff:
      return "HandOff";
    case Way::Watch:
      return "Watch";
  }
  return "";
}

const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Accepted:
      return "Accepted";
    case Outcome::TooLarge:
      return "TooLarge";
    case Outcome::OpenFails:
      return "OpenFails";
    case Outcome::ChangesWhileRead:
      return "ChangesWhileRead";
    case Outcome::Slow:
      return "Slow";
  }
  return "";
}

const char* Name(When when) {
  switch (when) {
    case When::Idle:
      return "Idle";
    case When::MidTransfer:
      return "MidTransfer";
    case When::Silence:
      return "AfterSilence";
    case When::Disconnected:
      return "AfterDisconnect";
    case When::Stopped:
      return "AfterStop";
  }
  return "";
}

bool TakesImage(Outcome outcome) {
  return outcome == Outcome::Accepted || outcome == Outcome::Slow;
}

// The cases whose paths differ: every way and outcome between transfers; during a transfer every
// outcome, and every way with an accepted load; each way a transfer can be given up.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::array ways{Way::Dialog, Way::CtrlO, Way::F5, Way::Drop, Way::HandOff, Way::Watch};
  const std::array outcomes{Outcome::Accepted, Outcome::TooLarge, Outcome::OpenFails,
                            Outcome::ChangesWhileRead, Outcome::Slow};
  for (Way way : ways) {
    for (Outcome outcome : outcomes) cases.push_back({way, outcome, When::Idle});
  }
  for (Way way : ways) cases.push_back({way, Outcome::Accepted, When::MidTransfer});
  cases.push_back({Way::Dialog, Outcome::TooLarge, When::MidTransfer});
  cases.push_back({Way::Watch, Outcome::TooLarge, When::MidTransfer});
  cases.push_back({Way::Drop, Outcome::OpenFails, When::MidTransfer});
  cases.push_back({Way::Watch, Outcome::OpenFails, When::MidTransfer});
  cases.push_back({Way::F5, Outcome::ChangesWhileRead, When::MidTransfer});
  cases.push_back({Way::HandOff, Outcome::Slow, When::MidTransfer});
  for (When when : {When::Silence, When::Disconnected, When::Stopped}) {
    cases.push_back({Way::Watch, Outcome::Accepted, when});
    cases.push_back({Way::Dialog, Outcome::Accepted, when});
  }
  cases.push_back({Way::F5, Outcome::TooLarge, When::Silence});
  return cases;
}

const QString kChosen = QString::fromUtf8("Файл выбран");
const QString kTooLarge = QString::fromUtf8("Размер файла > 48КБ!");
const QString kNotOpened = QString::fromUtf8("Файл НЕ Открыт! - отмена.");
const QString kSent = QString::fromUtf8("Файл отправлен.");

class LoadRule : public WindowHarness, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    WindowHarness::SetUp();
    m_form->SetRomFileSystem(m_files);
    m_form->SetLoadListener([this](LoadId id, LoadStage stage) { m_stages[id].push_back(stage); });
  }
  void TearDown() override {
    m_files->Release();
    if (m_form) WindowHarness::TearDown();
  }

  // Clicks without waiting for the link (a read may hang meanwhile).
  void Press(const char* button) {
    QTest::mouseClick(m_form->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
  }

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }

  // Loads path the given way; F5 and the watch load the first file again, so path is that one.
  void LoadBy(Way way, const QString& path) {
    switch (way) {
      case Way::Dialog:
        m_choice = path;
        QTest::mouseClick(m_form->findChild<QPushButton*>(QStringLiteral("ButSend")),
                          Qt::LeftButton);
        return;
      case Way::CtrlO:
        m_choice = path;
        QTest::keyClick(m_form.get(), Qt::Key_O, Qt::ControlModifier);
        return;
      case Way::F5:
        QTest::keyClick(m_form.get(), Qt::Key_F5);
        return;
      case Way::Drop: {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        const QPoint centre = m_form->rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_form.get(), &enter);
        QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_form.get(), &drop);
        return;
      }
      case Way::HandOff:
        TakeHandOff(*m_form, HandOff{HandOff::Kind::Open, path.toUtf8().toStdString()});
        return;
      case Way::Watch:
        return;  // the write itself is the load
    }
  }

  // The stages the latest load has reached so far.
  std::vector<LoadStage> LatestStages() {
    return m_stages.empty() ? std::vector<LoadStage>{} : m_stages.rbegin()->second;
  }
  bool LatestReached(LoadStage stage) {
    const std::vector<LoadStage> stages = LatestStages();
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  }

  std::shared_ptr<ScriptedFiles> m_files = std::make_shared<ScriptedFiles>();
  std::map<LoadId, std::vector<LoadStage>> m_stages;
};

TEST_P(LoadRule, EachWayAndOutcomeFollowsTheOneRule) {
  const Case c = GetParam();
  const QByteArray first = RandomBytes(5000, 1);  // 20 blocks: 7,024 triggers
  const QByteArray second = RandomBytes(1200, 2);
  const QString firstPath = Write(QStringLiteral("a.rom"), first);
  const bool sameFile = c.way == Way::F5 || c.way == Way::Watch;
  const QString target = sameFile ? firstPath : m_dir.filePath(QStringLiteral("b.rom"));
  const QString targetName = QFileInfo(target).fileName();
  const QString prefix =
      targetName + (c.way == Way::Watch ? QStringLiteral(" changed") : QString());
  if (c.way == Way::Watch) m_form->WatchFile(firstPath);
  m_form->LoadFile(firstPath);
  Settle();
  ASSERT_EQ(Panel1(), kChosen);

  const bool transfers = c.when != When::Idle;
  Gate midway;  // the loader is inside the first transfer (or has left it)
  Gate go;      // the load has come back from its read
  Gate back;    // the loader may connect again (after a disconnect or Stop)
  Gate again;   // a second session follows: the new image is in place
  std::promise<LoaderResult> firstRun;
  LoaderOptions options;
  options.nextSessionMayFollow = true;
  options.quietAfterMs = 0;
  BackgroundLoader loader(options, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    if (!transfers) {
      midway.Open();
    } else {
      l.transfer(400);  // into block 2 of 20
      midway.Open();
      if (c.when == When::MidTransfer) {
        // Paced, so that the transfer is still under way when the load comes back.
        for (std::int32_t trigger = 401; !go.IsOpen(); ++trigger) {
          l.transfer(trigger);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        l.transfer();
        firstRun.set_value(l.result());
      } else if (c.when == When::Disconnected || c.when == When::Stopped) {
        if (c.when == When::Disconnected) l.disconnectAll();
        back.Wait();
        l.connectAll();
      }
    }
    again.Wait();
    l.awaitInit();
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return midway.IsOpen(); }));
  if (c.when == When::Disconnected) {
    ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 0; }));
  }
  if (c.when == When::Stopped) {
    Click("ButClose");
    ASSERT_FALSE(Server(5).active);
  }

  // The load, as the case has it.
  const std::size_t loadsBefore = m_stages.size();
  const LoadId latestBefore = m_stages.empty() ? 0 : m_stages.rbegin()->first;
  switch (c.outcome) {
    case Outcome::Accepted:
      break;
    case Outcome::TooLarge:
      break;
    case Outcome::OpenFails:
      m_files->Set(targetName.toStdString(), ScriptedFiles::Mode::FailOpen);
      break;
    case Outcome::ChangesWhileRead:
      m_files->Set(targetName.toStdString(), ScriptedFiles::Mode::WrongSize);
      break;
    case Outcome::Slow:
      m_files->Set(targetName.toStdString(), ScriptedFiles::Mode::Slow);
      break;
  }
  Write(targetName, c.outcome == Outcome::TooLarge ? QByteArray(60000, '\x11') : second);
  LoadBy(c.way, target);
  // Read back: it waits, is in place, or is not loaded.
  ASSERT_TRUE(WaitFor([&] {
    return m_stages.size() > loadsBefore && m_stages.rbegin()->first > latestBefore &&
           !LatestStages().empty();
  })) << Log().toStdString();
  go.Open();
  // During a transfer it waits for the end; after one that the emulator left silent it may come
  // before the silence is seen.
  const bool waits = c.when == When::MidTransfer;
  const LoadStage taken = TakesImage(c.outcome) ? LoadStage::InPlace : LoadStage::NotLoaded;
  const LoadStage reached = LatestStages().front();
  if (c.when == When::Silence) {
    EXPECT_TRUE(reached == LoadStage::Waiting || reached == taken) << Log().toStdString();
  } else {
    EXPECT_EQ(reached, waits ? LoadStage::Waiting : taken) << Log().toStdString();
  }

  if (c.when == When::MidTransfer) {
    std::future<LoaderResult> done = firstRun.get_future();
    ASSERT_TRUE(WaitFor(
        [&] {
          return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                 loader.finished();
        },
        600000));
    ASSERT_FALSE(loader.finished()) << loader.result().error;
    const LoaderResult result = done.get();
    // The transfer under way: its own image, whole.
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.blockTotal, 20);
    EXPECT_EQ(Prefix(result, first.size()), first);
    if (TakesImage(c.outcome)) {
      EXPECT_TRUE(Log().contains(prefix + QStringLiteral(": loading it after this transfer")))
          << Log().toStdString();
    }
    ASSERT_TRUE(WaitFor([&] { return Log().contains(QStringLiteral("a.rom sent")); }))
        << Log().toStdString();
  }
  if (c.when == When::Stopped) {
    Click("ButOpen");
    back.Open();
  }
  if (c.when == When::Disconnected) back.Open();

  if (TakesImage(c.outcome)) {
    // The new image is in place with all a load does: the next handshake gets it whole.
    ASSERT_TRUE(WaitFor([&] { return LatestReached(LoadStage::InPlace); })) << Log().toStdString();
    again.Open();
    const LoaderResult result = Finish(loader);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.blockTotal, 5);
    EXPECT_EQ(Prefix(result, second.size()), second);
    EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
    const int sentLine = Log().indexOf(QStringLiteral("a.rom sent"));
    const int loadedLine =
        Log().lastIndexOf(prefix + (c.way == Way::Watch ? QStringLiteral(": loaded again")
                                                        : QStringLiteral(": loaded")));
    if (c.when == When::MidTransfer) {
      EXPECT_LT(sentLine, loadedLine) << Log().toStdString();
    }
    if (c.way == Way::Watch || c.when == When::MidTransfer || c.outcome == Outcome::Slow) {
      EXPECT_GE(loadedLine, 0) << Log().toStdString();
    }
    EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
  } else {
    ASSERT_TRUE(WaitFor([&] { return LatestReached(LoadStage::NotLoaded); }));
    Settle();
    // What it leaves: no image ready (bit 3 clear), for a failed read no image at all.
    const ControllerState state = LinkState();
    EXPECT_EQ(state.ReadyMask & 8, 0);
    const bool dropped = c.outcome == Outcome::OpenFails || c.outcome == Outcome::ChangesWhileRead;
    EXPECT_EQ(state.ImageLoaded, !dropped);
    EXPECT_EQ(Panel1(), c.outcome == Outcome::TooLarge ? kTooLarge : kNotOpened);
    EXPECT_EQ(m_errors.size(), c.outcome == Outcome::OpenFails ? 1 : 0)
        << m_errors.join('\n').toStdString();
    if (c.way == Way::Watch || waits) {
      const QString left =
          dropped ? QStringLiteral("no image is loaded") : QStringLiteral("no image is ready");
      EXPECT_TRUE(Log().contains(prefix + QStringLiteral(": not loaded (")) && Log().contains(left))
          << Log().toStdString();
    }
    loader.requestStop();
    again.Open();
  }
  if (c.outcome == Outcome::Slow) {
    EXPECT_TRUE(Log().contains(prefix + QStringLiteral(": reading the file is taking long")))
        << Log().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, LoadRule, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(Name(info.param.way)) + Name(info.param.outcome) +
                                  Name(info.param.when);
                         });

using HungRead = LoadRule;

// A read that never comes back holds up nothing: Stop, Start, a newcomer and closing the window
// all go on, and a later load is taken.
TEST_F(HungRead, HoldsUpNeitherTheLinkNorTheWindowNorALaterLoad) {
  const QString hung = Write(QStringLiteral("hung.rom"), RandomBytes(300, 5));
  m_files->Set("hung.rom", ScriptedFiles::Mode::Hang);
  m_choice = hung;
  Press("ButSend");
  ASSERT_TRUE(WaitFor([&] { return m_files->Hanging() == 1; }));

  Press("ButClose");
  EXPECT_TRUE(WaitFor([&] { return !Server(5).active; }));
  Press("ButOpen");
  EXPECT_TRUE(WaitFor([&] { return Server(5).active; }));
  auto clients = ConnectAll();
  ASSERT_TRUE(WaitFor(
      [&] { return Log().contains(QStringLiteral("hung.rom: reading the file is taking long")); }));

  const QByteArray good = RandomBytes(700, 6);
  const QString path = Write(QStringLiteral("good.rom"), good);
  m_form->LoadFile(path);
  ASSERT_TRUE(WaitFor([&] { return LatestReached(LoadStage::InPlace); })) << Log().toStdString();
  EXPECT_EQ(Panel1(), kChosen);
  EXPECT_EQ(LinkState().BlockTotal, 3);
  // The window closes while the read still hangs.
  m_form->close();
  m_form.reset();
  EXPECT_EQ(m_files->Hanging(), 1);
}

}  // namespace
