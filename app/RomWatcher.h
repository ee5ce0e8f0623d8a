// Tells when a ROM file has new contents on disk: written in place, or replaced by a new file as
// editors and build tools do, also when it was missing at first. It speaks once the writes have
// settled, and stays silent while the file is missing.
#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

class RomWatcher : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSettleMs = 300;

  explicit RomWatcher(const QString& path, QObject* parent = nullptr);
  const QString& Path() const { return m_path; }

 signals:
  void Changed();

 private:
  void Rewatch();
  void Settled();
  QByteArray Snapshot() const;

  QString m_path;
  QFileSystemWatcher m_watcher;
  QTimer m_settle;
  QByteArray m_last;
};
