// Tells when a ROM file has new contents on disk: written in place, or replaced by a new file as
// editors and build tools do, also when it was missing at first or its folder was removed and made
// again. It speaks once the file's own writes have settled (activity beside it does not count) and
// stays silent while the file is missing. It only looks at what the system says of the name (type,
// size, time), never opens the file, so nothing it does can wait on a pipe put in its place.
#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>
#include <string>

class RomWatcher : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSettleMs = 300;
  static constexpr int kPollMs = 250;

  // systemPath: the file's name as the system has it, where no text holds it (on Linux, bytes
  // that are not UTF-8); path is then only what is shown.
  explicit RomWatcher(const QString& path, const std::optional<std::string>& systemPath = {},
                      QObject* parent = nullptr);
  const QString& Path() const { return m_path; }

 signals:
  void Changed();

 private:
  void Touched();
  void Rewatch();
  void Settled();
  QByteArray Snapshot() const;

  QString m_path;
  std::optional<std::string> m_systemPath;
  QFileSystemWatcher m_watcher;
  QTimer m_settle;
  QTimer m_poll;          // for a name the system's watch cannot be given (it takes only text)
  QByteArray m_seen;      // at the last event
  QByteArray m_last;      // at the last change reported, or at the start
  QByteArray m_folderId;  // which folder the folder's watch is on
};
