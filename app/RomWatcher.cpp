#include "RomWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

#ifndef _WIN32
std::filesystem::path NativePath(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  return std::filesystem::path(
      std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}
#endif

// The nearest folder on the way up from folder that exists: where a folder made again appears.
QString NearestExisting(QString folder) {
  while (!QFileInfo(folder).isDir()) {
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent == folder) return {};
    folder = parent;
  }
  return folder;
}

// Which folder a name means now (device and inode); empty where the system gives no such number.
QByteArray Identity(const QString& folder) {
#ifdef _WIN32
  Q_UNUSED(folder);
  return {};
#else
  struct stat info {};
  if (::stat(QFile::encodeName(folder).constData(), &info) != 0) return {};
  return QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
         QByteArray::number(static_cast<qulonglong>(info.st_ino));
#endif
}

}  // namespace

RomWatcher::RomWatcher(const QString& path, const std::optional<std::string>& systemPath,
                       QObject* parent)
    : QObject(parent), m_path(QFileInfo(path).absoluteFilePath()), m_systemPath(systemPath) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleMs);
  connect(&m_settle, &QTimer::timeout, this, &RomWatcher::Settled);
  connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &RomWatcher::Touched);
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &RomWatcher::Touched);
#ifndef _WIN32
  // A name that is no text cannot be watched itself, and its folder's watch does not see a write
  // in place: such a file is looked at a few times a second instead.
  if (m_systemPath &&
      QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(*m_systemPath))) !=
          QByteArray::fromStdString(*m_systemPath)) {
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &RomWatcher::Touched);
    m_poll.start();
  }
#endif
  Rewatch();
  m_last = m_seen = Snapshot();
}

void RomWatcher::Touched() {
  // A file replaced by a rename leaves the watch with its old inode, and a removed folder takes
  // the watches with it: watch again what is there now.
  Rewatch();
  const QByteArray now = Snapshot();
  if (now == m_seen) return;  // something else in the folder: no reason to wait longer
  m_seen = now;
  m_settle.start();
}

void RomWatcher::Rewatch() {
  // The file, its folder and the folder's parent, which sees the folder removed, moved aside or
  // made again; while the folder is gone, the nearest folder above it that is there.
  QStringList wanted;
  const QString folder = QFileInfo(m_path).absolutePath();
  const QString existing = NearestExisting(folder);
  if (!existing.isEmpty()) wanted << existing;
  if (existing == folder) {
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent != folder) wanted << parent;
  }
  if (QFileInfo(m_path).isFile()) wanted << m_path;
  // A watch stays with what its name meant when it was made: a folder moved aside and made anew
  // under the same name must be watched again.
  QStringList stale;
  const QByteArray folderId = Identity(folder);
  if (folderId != m_folderId) {
    m_folderId = folderId;
    stale << folder << m_path;
  }
  for (const QString& watched : m_watcher.files() + m_watcher.directories()) {
    if (!wanted.contains(watched)) stale << watched;
  }
  const QStringList watching = m_watcher.files() + m_watcher.directories();
  stale.removeIf([&](const QString& path) { return !watching.contains(path); });
  stale.removeDuplicates();
  if (!stale.isEmpty()) m_watcher.removePaths(stale);
  const QStringList now = m_watcher.files() + m_watcher.directories();
  for (const QString& path : wanted) {
    if (!now.contains(path)) m_watcher.addPath(path);
  }
}

void RomWatcher::Settled() {
  const QByteArray now = Snapshot();
  if (now != m_seen) {  // written again without a word from the watcher: settle on
    m_seen = now;
    m_settle.start();
    return;
  }
  if (now.isEmpty() || now == m_last) return;
  m_last = now;
  emit Changed();
}

// Size and time in the system's finest steps: any rewrite, also of the same bytes, counts.
QByteArray RomWatcher::Snapshot() const {
#ifdef _WIN32
  // std::filesystem's time comes from _wstat64 here, in whole seconds: two builds of one size in
  // the same second would look the same. The system's own record has 100 ns steps.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::wstring wide = m_path.toStdWString();
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return {};
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return {};
  const auto size = (static_cast<qulonglong>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const auto time = (static_cast<qulonglong>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
  return QByteArray::number(size) + ' ' + QByteArray::number(time);
#else
  std::error_code error;
  // The name's own bytes where it has them: a name that is no text comes back from a QString
  // as some other name.
  const std::filesystem::path path =
      m_systemPath ? std::filesystem::path(*m_systemPath) : NativePath(m_path);
  if (!std::filesystem::is_regular_file(path, error)) return {};
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return {};
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  return QByteArray::number(static_cast<qulonglong>(size)) + ' ' +
         QByteArray::number(static_cast<qlonglong>(ticks.count()));
#endif
}
