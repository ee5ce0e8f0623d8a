#include "SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// The file's lines as QSettings reads and writes them, on a copy of our own: QSettings would read
// any size, open a FIFO and wait for its lock for ever.
class Scratch {
 public:
  explicit Scratch(const QByteArray& bytes) {
    if (!m_dir.isValid()) return;
    QFile file(Path());
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) m_valid = true;
  }
  bool IsValid() const { return m_valid; }
  QString Path() const { return m_dir.filePath(QStringLiteral("settings.ini")); }

 private:
  QTemporaryDir m_dir;
  bool m_valid = false;
};

// What is at a path. A FIFO, a device or a folder is no file to read or lock: opening one may
// wait for ever.
enum class At : std::uint8_t { Nothing, File, Other };
At WhatIsAt(const QString& path, bool followLinks) {
  const QFileInfo info(path);
  if (info.isSymLink() && !followLinks) return At::Other;
  if (!info.exists()) return At::Nothing;
  return info.isFile() ? At::File : At::Other;
}

}  // namespace

SettingsFile::SettingsFile(QString path) : m_path(std::move(path)) {}

QString SettingsFile::DefaultPath() {
#ifdef Q_OS_WIN
  const QString config = qEnvironmentVariable("APPDATA");
#else
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!QDir::isAbsolutePath(config)) config = QDir::home().filePath(QStringLiteral(".config"));
#endif
  if (!QDir::isAbsolutePath(config)) return {};
  return QDir(config).filePath(QStringLiteral("korvex-lvs/korvex-lvs.ini"));
}

SettingsFile::Found SettingsFile::Read(QByteArray& bytes) const {
  bytes.clear();
  if (m_path.isEmpty()) return Found::Unusable;
  // The user's own links (a folder of dotfiles) are followed.
  switch (WhatIsAt(m_path, true)) {
    case At::Nothing:
      return Found::Nothing;
    case At::Other:
      return Found::Unusable;
    case At::File:
      break;
  }
#ifdef Q_OS_WIN
  QFile file(m_path);
  if (!file.open(QIODevice::ReadOnly)) return Found::Unusable;
  bytes = file.read(kMaxBytes + 1);
#else
  // Nor is a FIFO put there since the look waited on.
  const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Found::Unusable;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Found::Unusable;
  }
  bytes.resize(kMaxBytes + 1);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t part =
        ::read(fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += part;
  }
  ::close(fd);
  bytes.resize(got);
#endif
  if (bytes.size() > kMaxBytes) {
    bytes.clear();
    return Found::Unusable;
  }
  return Found::Read;
}

QVariant SettingsFile::Value(const QString& key) const {
  QByteArray bytes;
  if (Read(bytes) != Found::Read) return {};
  const Scratch scratch(bytes);
  if (!scratch.IsValid()) return {};
  return QSettings(scratch.Path(), QSettings::IniFormat).value(key);
}

QString SettingsFile::SetValue(const QString& key, const QVariant& value) {
  const auto note = [this](const QString& text) {
    if (m_noted) return QString();
    m_noted = true;
    return text;
  };
  const QString shown = QDir::toNativeSeparators(m_path);
  if (m_path.isEmpty())
    return note(QStringLiteral("no folder for settings: nothing is remembered"));
  QByteArray bytes;
  const Found found = Read(bytes);
  QString afresh;
  if (found == Found::Unusable) {
    afresh = QStringLiteral("%1 is no settings file of at most %2 KiB: started afresh")
                 .arg(shown)
                 .arg(kMaxBytes / 1024);
  }
  const Scratch scratch(bytes);
  if (!scratch.IsValid())
    return note(QStringLiteral("cannot write %1: no temporary file").arg(shown));
  {
    QSettings lines(scratch.Path(), QSettings::IniFormat);
    lines.setValue(key, value);
    lines.sync();
  }
  QFile written(scratch.Path());
  if (!written.open(QIODevice::ReadOnly)) {
    return note(QStringLiteral("cannot write %1: no temporary file").arg(shown));
  }
  bytes = written.readAll();

  if (!QDir().mkpath(QFileInfo(m_path).path())) {
    return note(QStringLiteral("cannot write %1: its folder cannot be made").arg(shown));
  }
  // The lock other copies (and QSettings) take; anything there but a lock file is not waited on.
  const QString lockPath = m_path + QStringLiteral(".lock");
  QLockFile lock(lockPath);
  if (WhatIsAt(lockPath, false) == At::Other ||
      !lock.tryLock(static_cast<int>(kLockWait.count()))) {
    return note(QStringLiteral("cannot write %1: %2 is in the way")
                    .arg(shown, QDir::toNativeSeparators(lockPath)));
  }
  // Written beside and renamed over it: one too large to read is replaced whole.
  QSaveFile file(m_path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    return note(QStringLiteral("cannot write %1: %2").arg(shown, file.errorString()));
  }
  return afresh.isEmpty() ? QString() : note(afresh);
}
