// The watched ROM file: rewritten in place, replaced by a rename as editors do, created late,
// deleted and written again; a neighbour's change is not its change.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>

#include "RomWatcher.h"

namespace {

constexpr int kWaitMs = 10000;
// Long enough for a settled change to be reported when one had come, for the cases that expect
// none.
constexpr int kQuietMs = 4 * RomWatcher::kSettleMs;

void Write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

class RomWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_path = m_dir.filePath(QStringLiteral("game.rom"));
  }

  QTemporaryDir m_dir;
  QString m_path;
};

TEST_F(RomWatcherTest, AWriteInPlaceAndAReplacementAreEachOneChange) {
  Write(m_path, "first");
  RomWatcher watcher(m_path);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);

  Write(m_path, "second");
  ASSERT_TRUE(changed.wait(kWaitMs));
  EXPECT_EQ(changed.count(), 1);

  // The way editors and linkers save: a new file renamed over the old one, twice over, since the
  // watch must follow the new file each time.
  for (const char* bytes : {"third", "fourth"}) {
    const QString temporary = m_dir.filePath(QStringLiteral("game.rom.tmp"));
    Write(temporary, bytes);
    ASSERT_TRUE(QFile::remove(m_path));
    ASSERT_TRUE(QFile::rename(temporary, m_path));
    const int before = changed.count();
    ASSERT_TRUE(changed.wait(kWaitMs)) << bytes;
    EXPECT_EQ(changed.count(), before + 1) << bytes;
  }
}

TEST_F(RomWatcherTest, SeveralWritesInARowSettleIntoOneChange) {
  Write(m_path, "0");
  RomWatcher watcher(m_path);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);
  for (int part = 1; part <= 5; ++part) Write(m_path, QByteArray(part * 100, 'x'));
  ASSERT_TRUE(changed.wait(kWaitMs));
  EXPECT_FALSE(changed.wait(kQuietMs));
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(RomWatcherTest, AFileMissingAtFirstOrForAWhileIsReportedWhenItComes) {
  RomWatcher watcher(m_path);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);
  Write(m_path, "late");
  ASSERT_TRUE(changed.wait(kWaitMs));

  ASSERT_TRUE(QFile::remove(m_path));
  EXPECT_FALSE(changed.wait(kQuietMs));  // a missing file is nothing to load
  Write(m_path, "back");
  ASSERT_TRUE(changed.wait(kWaitMs));
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(RomWatcherTest, ANeighbourChangingIsNotAChange) {
  Write(m_path, "mine");
  RomWatcher watcher(m_path);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);
  Write(m_dir.filePath(QStringLiteral("other.rom")), "theirs");
  EXPECT_FALSE(changed.wait(kQuietMs));
  EXPECT_EQ(changed.count(), 0);
}

// Build systems that clean their output: the folder removed and made again, or moved aside and
// made anew; each time the rebuilt file is a change.
TEST_F(RomWatcherTest, TheFolderRemovedOrMovedAsideAndMadeAgainIsFollowed) {
  const QString build = m_dir.filePath(QStringLiteral("build"));
  ASSERT_TRUE(QDir().mkpath(build));
  const QString rom = build + QStringLiteral("/game.rom");
  Write(rom, "0");
  RomWatcher watcher(rom);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);
  struct Clean {
    const char* how;
    std::function<bool()> clean;
  };
  const Clean cleans[] = {
      {"rm -rf", [&] { return QDir(build).removeRecursively(); }},
      {"mv aside", [&] { return QDir().rename(build, build + QStringLiteral(".old")); }},
      {"rm -rf again", [&] { return QDir(build).removeRecursively(); }},
  };
  int round = 0;
  for (const Clean& c : cleans) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(c.clean());
    ASSERT_TRUE(QDir().mkpath(build));
    Write(rom, QByteArray(++round * 10, 'r'));
    const int before = changed.count();
    ASSERT_TRUE(changed.wait(kWaitMs));
    EXPECT_EQ(changed.count(), before + 1);
  }
}

// A neighbour written again and again (a log beside the file) must not keep the change back.
TEST_F(RomWatcherTest, ANeighbourBusyAllTheTimeDoesNotPostponeTheChange) {
  Write(m_path, "old");
  RomWatcher watcher(m_path);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);
  const QString neighbour = m_dir.filePath(QStringLiteral("build.log"));
  int writes = 0;
  QTimer busy;
  QObject::connect(&busy, &QTimer::timeout, [&] { Write(neighbour, QByteArray(++writes, 'n')); });
  busy.start(RomWatcher::kSettleMs / 3);
  Write(m_path, "new");
  // Before, each of the neighbour's writes started the wait again, for as long as they went on.
  EXPECT_TRUE(changed.wait(10 * RomWatcher::kSettleMs + kWaitMs));
  busy.stop();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_GT(writes, 0);
}

#ifndef _WIN32
// A pipe put where the file was (a symbolic link turned to a FIFO): the watcher looks, it never
// opens, so the window goes on and sees the real file when it comes back.
TEST_F(RomWatcherTest, APipeInThePlaceOfTheFileIsNoChangeAndHoldsNothing) {
  Write(m_path, "real");
  RomWatcher watcher(m_path);
  QSignalSpy changed(&watcher, &RomWatcher::Changed);
  const QByteArray fifo = QFile::encodeName(m_dir.filePath(QStringLiteral("pipe")));
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
  ASSERT_TRUE(QFile::remove(m_path));
  ASSERT_TRUE(QFile::link(QString::fromLocal8Bit(fifo), m_path));
  EXPECT_FALSE(changed.wait(kQuietMs));  // it would have hung here, in open, before
  ASSERT_TRUE(QFile::remove(m_path));
  Write(m_path, "real again");
  ASSERT_TRUE(changed.wait(kWaitMs));
  EXPECT_EQ(changed.count(), 1);
}
#endif

}  // namespace
