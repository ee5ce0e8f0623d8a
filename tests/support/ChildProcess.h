// A program that a test starts. What it writes to its standard error is kept as the test reads it;
// a test that fails shows the last lines of it as it ends, and a sanitizer's report there is shown
// whole and fails the test even where nothing else did. Read its standard error only through this
// class (not through a QProcess&), or the copy misses what was read.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <source_location>

class ChildProcess : public QProcess {
 public:
  ChildProcess() = default;
  // Ends the program if it still runs (as terminate would, then outright), then reports.
  ~ChildProcess() override;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // As QProcess's; the failure is reported at the caller's line.
  void start(const QString& program, const QStringList& arguments = {},
             std::source_location where = std::source_location::current());

  // As QProcess's, keeping a copy of the standard error's bytes.
  QByteArray readAllStandardError();
  QByteArray readAllStandardOutput();
  QByteArray readAll();

  // The part of the text a failure shows: from the first sanitizer report to the end, or else
  // the last lines; empty where there is nothing. sanitizerReport says which it was.
  static QByteArray WhatToShow(const QByteArray& text, bool& sanitizerReport);

 private:
  QByteArray Kept(QByteArray bytes, bool carriesStandardError);
  void Report(const QString& howItEnded);

  QString m_name;
  std::source_location m_where;
  bool m_started = false;
  QByteArray m_stderr;
};
