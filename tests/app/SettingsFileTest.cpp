// The settings file: whatever is found in its place (a FIFO, a folder, a file too large, another
// copy's lock), a read or a write neither hangs nor grows, and a write that fails is said once.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "OpenDialog.h"
#include "SettingsFile.h"
#include "WindowFixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

const QString kKey = QStringLiteral("OpenDialog/lastFolder");

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("korvex-lvs")));
    m_path = m_dir.filePath(QStringLiteral("korvex-lvs/korvex-lvs.ini"));
  }

  // Runs body on a thread of its own; one still running well past the lock's wait is hung, and
  // is let go by unjam (which takes away what it waits on); false then.
  static bool Bounded(const std::function<void()>& body, const std::function<void()>& unjam) {
    auto run = std::async(std::launch::async, body);
    if (run.wait_for(10 * SettingsFile::kLockWait) == std::future_status::ready) return true;
    std::atomic<bool> done{false};
    std::thread helper([&] {
      while (!done) {
        unjam();
        std::this_thread::sleep_for(10ms);
      }
    });
    run.wait();
    done = true;
    helper.join();
    return false;
  }

  QTemporaryDir m_dir;
  QString m_path;
};

TEST_F(SettingsFileTest, AValueComesBackAndQSettingsFilesAreRead) {
  const QString folder = QString::fromUtf8("/roms/игры, ;=\"старые\"");
  {
    QSettings earlier(m_path, QSettings::IniFormat);  // as an earlier version wrote it
    earlier.setValue(QStringLiteral("Other/kept"), 7);
    earlier.setValue(kKey, QStringLiteral("/old"));
  }
  SettingsFile settings(m_path);
  EXPECT_EQ(settings.Value(kKey).toString(), QStringLiteral("/old"));
  EXPECT_EQ(settings.SetValue(kKey, folder), QString());
  EXPECT_EQ(SettingsFile(m_path).Value(kKey).toString(), folder);
  EXPECT_EQ(QSettings(m_path, QSettings::IniFormat).value(kKey).toString(), folder);
  EXPECT_EQ(settings.Value(QStringLiteral("Other/kept")).toInt(), 7);
}

TEST_F(SettingsFileTest, AFileTooLargeIsNotReadAndIsWrittenAfresh) {
  {
    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[OpenDialog]\nlastFolder=/big\n[Junk]\n");
    const QByteArray line = "k=" + QByteArray(1000, 'x') + "\n";
    while (file.size() < 4 * SettingsFile::kMaxBytes) file.write(line);
  }
  SettingsFile settings(m_path);
  EXPECT_FALSE(settings.Value(kKey).isValid());
  const QString note = settings.SetValue(kKey, QStringLiteral("/roms"));
  EXPECT_TRUE(note.contains(QStringLiteral("started afresh"))) << note.toStdString();
  EXPECT_LT(QFileInfo(m_path).size(), SettingsFile::kMaxBytes);
  EXPECT_EQ(settings.Value(kKey).toString(), QStringLiteral("/roms"));
  EXPECT_EQ(settings.SetValue(kKey, QStringLiteral("/roms2")), QString());
}

#ifndef _WIN32
TEST_F(SettingsFileTest, AFifoOrAFolderInTheWayHoldsNothingUpAndIsSaidOnce) {
  enum class Where : std::uint8_t { File, Lock };
  struct Case {
    const char* what;
    Where where;
    bool fifo;
    bool written;  // the file is written all the same (a FIFO in its place is replaced)
  };
  const Case cases[] = {
      {"a FIFO at the file", Where::File, true, true},
      {"a folder at the file", Where::File, false, false},
      {"a FIFO at the lock", Where::Lock, true, false},
      {"a folder at the lock", Where::Lock, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(m_path);
    const QString odd = c.where == Where::File ? m_path : m_path + QStringLiteral(".lock");
    const QByteArray bytes = QFile::encodeName(odd);
    ASSERT_EQ(c.fifo ? ::mkfifo(bytes.constData(), 0600) : ::mkdir(bytes.constData(), 0700), 0);
    // A hang is let go: a writer for the FIFO, and the odd thing taken away.
    const auto unjam = [&] {
      if (c.fifo) {
        const int fd = ::open(bytes.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ::unlink(bytes.constData());
      } else {
        ::rmdir(bytes.constData());
      }
    };
    SettingsFile settings(m_path);
    QVariant read;
    EXPECT_TRUE(Bounded([&] { read = settings.Value(kKey); }, unjam)) << "the read hung";
    EXPECT_FALSE(read.isValid());
    QString first;
    QString second;
    EXPECT_TRUE(Bounded(
        [&] {
          first = settings.SetValue(kKey, QStringLiteral("/roms"));
          second = settings.SetValue(kKey, QStringLiteral("/roms"));
        },
        unjam))
        << "the write hung";
    EXPECT_TRUE(first.contains(m_path)) << first.toStdString();
    EXPECT_EQ(second, QString()) << "said twice";
    EXPECT_EQ(SettingsFile(m_path).Value(kKey).toString(),
              c.written ? QStringLiteral("/roms") : QString());
    QFile::remove(m_path);
    ::rmdir(bytes.constData());
    QFile::remove(odd);
  }
}

TEST_F(SettingsFileTest, AReadOnlyFileIsLeftAndTheFailureSaidOnce) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file all the same";
  {
    QSettings earlier(m_path, QSettings::IniFormat);
    earlier.setValue(kKey, QStringLiteral("/old"));
  }
  ASSERT_TRUE(QFile::setPermissions(m_path, QFile::ReadOwner));
  SettingsFile settings(m_path);
  EXPECT_TRUE(settings.SetValue(kKey, QStringLiteral("/new")).contains(m_path));
  EXPECT_EQ(settings.SetValue(kKey, QStringLiteral("/new")), QString());
  EXPECT_EQ(settings.Value(kKey).toString(), QStringLiteral("/old"));
}
#endif

// The window's way: a folder in place of the settings' lock neither stops a load nor is said more
// than once.
class SettingsInTheWindow : public WindowFixture {};

TEST_F(SettingsInTheWindow, ALockThatCannotBeTakenDoesNotStopALoadAndIsLoggedOnce) {
  const QString lock = SettingsFile::DefaultPath() + QStringLiteral(".lock");
  ASSERT_TRUE(QDir().mkpath(lock));
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString rom = dir.filePath(QStringLiteral("game.rom"));
  {
    QFile file(rom);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(300, 'r'));
  }
  std::atomic<bool> done{false};
  // Were the window's thread held, this would let it go.
  std::thread unjam([&] {
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
    QDir(lock).removeRecursively();
  });
  for (int i = 0; i < 2; ++i) {
    window->SetFileChooser([rom] { return std::optional<QString>(rom); });
    Panel(1)->clear();
    QTest::mouseClick(Control<QPushButton>("ButSend"), Qt::LeftButton);
    Settle();
    EXPECT_EQ(Panel(1)->text(), QString::fromUtf8("Файл выбран"));
  }
  const bool held = !QFileInfo::exists(lock);
  done = true;
  unjam.join();
  QDir(lock).removeRecursively();
  EXPECT_FALSE(held) << "the load waited on the lock";
  EXPECT_EQ(LinkState().ReadyMask & 8, 8);
  const QStringList lines = Lines(Control<QTextEdit>("Rich0"));
  EXPECT_EQ(lines.filter(QStringLiteral("cannot write")).size(), 1)
      << lines.join('\n').toStdString();
  EXPECT_TRUE(errors.empty());
}

}  // namespace
