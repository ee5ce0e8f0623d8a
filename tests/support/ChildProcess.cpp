/*
 * Runs a test's child programs and turns what they wrote to standard error into test output.
 * Starting a child records its name and the caller's place and hooks a listener into gtest; the
 * reading methods copy standard error as they pass it on. Destruction ends the child, drains what
 * is still unread and picks the part worth showing. A sanitizer's report becomes a failure at
 * once, while other text waits in a shared list until the test's result decides whether it is
 * printed.
 */
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QList>
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kLastLines = 30;
constexpr qsizetype kMostShown = 64 * 1024;
constexpr int kEndWaitMs = 30000;

// Where a sanitizer's report begins (UBSan's is within the line that names the source).
constexpr std::array<const char*, 6> kReportMarks = {
    "WARNING: ThreadSanitizer:", "ERROR: ThreadSanitizer:",   "ERROR: AddressSanitizer:",
    "ERROR: LeakSanitizer:",     "WARNING: AddressSanitizer", ": runtime error: "};

// What the children of the running test wrote, shown if the test fails: printed as it ends, before
// gtest's line that names it failed (OnTestEnd reaches the listeners last added first).
std::vector<std::string>& Pending() {
  static std::vector<std::string> pending;
  return pending;
}

class ShowOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result()->Failed()) {
      for (const std::string& text : Pending()) std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
    // Cleared after a passing test too, or its children's output would be printed under the next
    // test that fails.
    Pending().clear();
  }
};

// The static's initialiser runs once per process, so however many children start, one listener is
// appended; gtest owns and deletes it.
void ListenOnce() {
  static const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ShowOnFailure);
    return true;
  }();
  (void)listening;
}

}  // namespace

ChildProcess::~ChildProcess() {
  QString howItEnded;
  if (state() != NotRunning) {
    howItEnded = QStringLiteral("was still running and was ended by the test");
#ifdef _WIN32
    kill();  // no close request reaches an offscreen window
#else
    terminate();
    if (!waitForFinished(kEndWaitMs)) kill();
#endif
    // Lets the child's exit and its last output arrive before Report drains the channel.
    waitForFinished(kEndWaitMs);
  } else if (exitStatus() == CrashExit) {
    howItEnded = QStringLiteral("was ended by a signal (a crash, or the test ending it)");
  } else {
    howItEnded = QStringLiteral("ended with exit status %1").arg(exitCode());
  }
  Report(howItEnded);
}

void ChildProcess::start(const QString& program, const QStringList& arguments,
                         std::source_location where) {
  m_name = QFileInfo(program).fileName();
  m_where = where;
  m_started = true;
  ListenOnce();
  QProcess::start(program, arguments);
}

QByteArray ChildProcess::Kept(QByteArray bytes, bool carriesStandardError) {
  if (carriesStandardError) m_stderr += bytes;
  return bytes;
}

QByteArray ChildProcess::readAllStandardError() {
  return Kept(QProcess::readAllStandardError(), true);
}

QByteArray ChildProcess::readAllStandardOutput() {
  // With merged channels, standard error arrives through standard output, so the copy then holds
  // both.
  return Kept(QProcess::readAllStandardOutput(), processChannelMode() == MergedChannels);
}

QByteArray ChildProcess::readAll() {
  return Kept(QProcess::readAll(),
              processChannelMode() == MergedChannels || readChannel() == StandardError);
}

QByteArray ChildProcess::WhatToShow(const QByteArray& text, bool& sanitizerReport) {
  qsizetype from = -1;
  for (const char* mark : kReportMarks) {
    const qsizetype at = text.indexOf(mark);
    // The earliest mark in the text wins, whatever its place in the table, so later reports are
    // shown too.
    if (at >= 0 && (from < 0 || at < from)) from = at;
  }
  sanitizerReport = from >= 0;
  QByteArray shown;
  if (sanitizerReport) {
    // Back to the start of the mark's line; on the first line the search gives -1, hence 0.
    from = text.lastIndexOf('\n', from) + 1;
    // ThreadSanitizer rules its report off with a line of '='.
    if (from >= 2) {
      // The newline at from - 1 ends the line above, so the search starts before it. In
      // "ab\n==========\nWARNING: ThreadSanitizer:", from is 14, the newline found is at 2 and
      // rule is 3.
      const qsizetype rule = text.lastIndexOf('\n', from - 2) + 1;
      if (text.mid(rule, from - 1 - rule).startsWith("=========")) from = rule;
    }
    shown = text.mid(from);
  } else {
    QList<QByteArray> lines = text.split('\n');
    // A final newline leaves an empty last element, which would take one of the 30 places.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    shown = lines.mid(std::max<qsizetype>(0, lines.size() - kLastLines)).join('\n');
  }
  if (shown.size() > kMostShown) {
    // Keeps 32768 bytes from each end: of 70000 bytes, the middle 4464 are left out.
    shown = shown.left(kMostShown / 2) + "\n[... " + QByteArray::number(shown.size() - kMostShown) +
            " bytes ...]\n" + shown.right(kMostShown / 2);
  }
  while (shown.endsWith('\n')) shown.chop(1);
  return shown;
}

void ChildProcess::Report(const QString& howItEnded) {
  if (!m_started) return;
  if (processChannelMode() == MergedChannels) {
    // Called for its side effect: the unread bytes join m_stderr.
    readAllStandardOutput();
  } else {
    readAllStandardError();
  }
  bool sanitizerReport = false;
  const QByteArray shown = WhatToShow(m_stderr, sanitizerReport);
  const std::string where = std::string(m_where.file_name()) + ':' + std::to_string(m_where.line());
  const std::string who =
      m_name.toStdString() + " (started at " + where + ") " + howItEnded.toStdString();
  if (sanitizerReport) {
    ADD_FAILURE_AT(m_where.file_name(), static_cast<int>(m_where.line()))
        << who << "; its standard error holds a sanitizer's report:\n"
        << shown.toStdString();
  } else if (shown.isEmpty()) {
    Pending().push_back(who + "; it wrote nothing to its standard error");
  } else {
    Pending().push_back(who + "; the last lines of its standard error:\n" + shown.toStdString());
  }
}
