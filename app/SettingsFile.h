// The one file the program keeps between runs (an INI file of the user's own: ~/.config/korvex-lvs/
// on Linux, %APPDATA%\korvex-lvs\ on Windows). Whatever is found there, it neither holds the
// window up nor grows: the file is read up to a bound, its lock is waited for a moment, not for
// ever, and a file that cannot be used is started afresh or left, with a note once.
#pragma once

#include <QString>
#include <QVariant>
#include <chrono>
#include <cstdint>

class SettingsFile {
 public:
  // A settings file is a few lines; one larger is not read, and is written afresh.
  static constexpr qint64 kMaxBytes = 64 * 1024;
  // Another copy holds the lock only while it writes those few lines.
  static constexpr std::chrono::milliseconds kLockWait{1000};

  // path: the INI file; by default the user's own.
  explicit SettingsFile(QString path = DefaultPath());
  static QString DefaultPath();

  // The key's value; invalid when the file is missing, odd or too large.
  QVariant Value(const QString& key) const;
  // Sets the key; empty, or the one-line note to give when it could not (said only the first
  // time a write fails or a file is started afresh).
  QString SetValue(const QString& key, const QVariant& value);

  const QString& Path() const { return m_path; }

 private:
  enum class Found : std::uint8_t { Nothing, Read, Unusable };
  Found Read(QByteArray& bytes) const;

  QString m_path;
  bool m_noted = false;
};
