// The watched ROM file: rewritten in place, replaced by a rename as editors do, created late,
// deleted and written again; a neighbour's change is not its change.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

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

}  // namespace
