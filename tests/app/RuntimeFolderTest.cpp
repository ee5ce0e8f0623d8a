// The runtime folder the tool takes outside a login session: Qt's own default, and only where it is
// this user's alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "RuntimeFolder.h"

namespace {

mode_t ModeOf(const QString& path) {
  struct stat seen {};
  return ::lstat(QFile::encodeName(path).constData(), &seen) == 0 ? seen.st_mode : 0;
}

// Each case in a temp folder of its own, the caller's TMPDIR and XDG_RUNTIME_DIR put back after.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_temp.isValid());
    m_savedTmp = qgetenv("TMPDIR");
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    qputenv("TMPDIR", m_savedTmp);
    qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
  }

  // The folder's name for this user, as the tool chooses it in an empty temp folder.
  QString FolderName() {
    QTemporaryDir empty(m_temp.filePath(QStringLiteral("empty-XXXXXX")));
    qputenv("TMPDIR", QFile::encodeName(empty.path()));
    const QString made = ChoosePrivateRuntimeFolder();
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    return QFileInfo(made).fileName();
  }

  QTemporaryDir m_temp;
  QByteArray m_savedTmp;
  QByteArray m_savedRuntime;
};

TEST_F(RuntimeFolderTest, MakesQtsDefaultForThisUserAlone) {
  const QString folder = ChoosePrivateRuntimeFolder();
  EXPECT_TRUE(folder.startsWith(m_temp.path() + QStringLiteral("/runtime-")))
      << folder.toStdString();
  EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), folder);
  EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
  EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
}

TEST_F(RuntimeFolderTest, LeavesAGivenRuntimeFolderAlone) {
  const QByteArray given = QFile::encodeName(m_temp.filePath(QStringLiteral("session")));
  qputenv("XDG_RUNTIME_DIR", given);
  EXPECT_TRUE(ChoosePrivateRuntimeFolder().isEmpty());
  EXPECT_EQ(qgetenv("XDG_RUNTIME_DIR"), given);
  EXPECT_TRUE(QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

struct FoundCase {
  const char* what;
  std::function<void(const QString& path, const QString& temp)> make;
  bool taken;
};

// What may already stand at TEMP/runtime-USER: only this user's own folder is taken (its mode
// mended to 0700, as Qt would); a link, a file or another user's folder leaves the variable unset.
TEST_F(RuntimeFolderTest, TakesWhatIsFoundThereOnlyWhenItIsThisUsersFolder) {
  const QString name = FolderName();
  ASSERT_FALSE(name.isEmpty());
  const auto mkdirMode = [](const QString& path, mode_t mode) {
    ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), mode), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  };
  std::vector<FoundCase> cases = {
      {"its own folder, 0700", [&](const QString& path, const QString&) { mkdirMode(path, 0700); },
       true},
      {"its own folder, 0755", [&](const QString& path, const QString&) { mkdirMode(path, 0755); },
       true},
      {"a link to a folder of its own",
       [&](const QString& path, const QString& temp) {
         mkdirMode(temp + QStringLiteral("/elsewhere"), 0700);
         ASSERT_TRUE(QFile::link(temp + QStringLiteral("/elsewhere"), path));
       },
       false},
      {"a file",
       [](const QString& path, const QString&) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
       },
       false},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder",
                     [&](const QString& path, const QString&) {
                       mkdirMode(path, 0700);
                       ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
                     },
                     false});
  }
  for (const FoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Made in the fixture's folder: TMPDIR names the last case's, which is gone.
    QTemporaryDir temp(m_temp.filePath(QStringLiteral("case-XXXXXX")));
    ASSERT_TRUE(temp.isValid());
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString path = temp.filePath(name);
    c.make(path, temp.path());
    const QString chosen = ChoosePrivateRuntimeFolder();
    if (c.taken) {
      EXPECT_EQ(chosen, path);
      EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), path);
      EXPECT_EQ(ModeOf(path) & 07777, 0700u);
    } else {
      EXPECT_TRUE(chosen.isEmpty()) << chosen.toStdString();
      EXPECT_TRUE(qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"));
    }
  }
}

}  // namespace
#endif
