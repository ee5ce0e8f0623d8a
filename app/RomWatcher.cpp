#include "RomWatcher.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include "RomLoader.h"

RomWatcher::RomWatcher(const QString& path, QObject* parent) : QObject(parent), m_path(path) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleMs);
  connect(&m_settle, &QTimer::timeout, this, &RomWatcher::Settled);
  // A file replaced by a rename leaves the watch with its old inode; the folder's watch sees the
  // new one arrive.
  const auto touched = [this] {
    Rewatch();
    m_settle.start();
  };
  connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, touched);
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, touched);
  const QString folder = QFileInfo(m_path).absolutePath();
  if (QFileInfo(folder).isDir()) m_watcher.addPath(folder);
  Rewatch();
  m_last = Snapshot();
}

void RomWatcher::Rewatch() {
  if (!m_watcher.files().contains(m_path) && QFileInfo(m_path).isFile()) m_watcher.addPath(m_path);
}

void RomWatcher::Settled() {
  const QByteArray now = Snapshot();
  if (now.isEmpty() || now == m_last) return;
  m_last = now;
  emit Changed();
}

// Size, time and the bytes a load would take: any rewrite, also of the same bytes, counts.
QByteArray RomWatcher::Snapshot() const {
  const QFileInfo info(m_path);
  if (!info.isFile()) return {};
  QByteArray snapshot = QByteArray::number(info.size()) + ' ' +
                        QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + ' ';
  QFile file(m_path);
  if (file.open(QIODevice::ReadOnly)) snapshot += file.read(kRomSizeLimit);
  return snapshot;
}
