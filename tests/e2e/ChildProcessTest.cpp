// What a failing test shows of a program it started: the end of its standard error, or a
// sanitizer's report whole, which fails the test by itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QByteArray>

#include "ChildProcess.h"

namespace {

QByteArray Lines(int first, int last) {
  QByteArray text;
  for (int i = first; i <= last; ++i) text += "line " + QByteArray::number(i) + '\n';
  return text;
}

const QByteArray kTsanReport =
    "==================\n"
    "WARNING: ThreadSanitizer: data race (pid=7)\n" +
    Lines(1, 60) +
    "SUMMARY: ThreadSanitizer: data race tzset.c:401 in tzset_internal\n"
    "==================\n";

struct ShowCase {
  const char* what;
  QByteArray text;
  QByteArray shown;
  bool sanitizerReport;
};

TEST(ChildProcessTest, ShowsTheLastLinesOrTheSanitizersReportWhole) {
  const ShowCase cases[] = {
      {"nothing", "", "", false},
      {"a few lines", Lines(1, 3), Lines(1, 3).chopped(1), false},
      {"many lines: the last 30", Lines(1, 45), Lines(16, 45).chopped(1), false},
      {"no newline at the end", "a\nb", "a\nb", false},
      {"ThreadSanitizer's, from its rule on, longer than 30 lines", Lines(1, 40) + kTsanReport,
       kTsanReport.chopped(1), true},
      {"AddressSanitizer's",
       "QStandardPaths: note\n================================================================="
       "\n==12==ERROR: AddressSanitizer: heap-use-after-free\n#0 0x1 in f\n",
       "=================================================================\n==12==ERROR: "
       "AddressSanitizer: heap-use-after-free\n#0 0x1 in f",
       true},
      {"UBSan's, from the line that names the source",
       "before\nCommandLine.cpp:12:7: runtime error: signed integer overflow\nafter\n",
       "CommandLine.cpp:12:7: runtime error: signed integer overflow\nafter", true},
      {"a report at the very start", "WARNING: ThreadSanitizer: thread leak\n",
       "WARNING: ThreadSanitizer: thread leak", true},
  };
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.what);
    bool sanitizerReport = !c.sanitizerReport;
    EXPECT_EQ(ChildProcess::WhatToShow(c.text, sanitizerReport).toStdString(),
              c.shown.toStdString());
    EXPECT_EQ(sanitizerReport, c.sanitizerReport);
  }
}

#ifndef _WIN32
// A report in a program the test started fails the test, whole, even after the test has read the
// standard error itself.
TEST(ChildProcessTest, ASanitizersReportInAChildFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child;
        child.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("printf 'note\\nWARNING: ThreadSanitizer: data race\\n  #0 "
                                    "free\\n' >&2; exit 66")});
        ASSERT_TRUE(child.waitForFinished(30000));
        EXPECT_TRUE(child.readAllStandardError().startsWith("note\n"));
      },
      "sh (started at");
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child;
        child.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("printf 'WARNING: ThreadSanitizer: data race\\n  #0 free\\n' "
                                    ">&2; exit 66")});
        ASSERT_TRUE(child.waitForFinished(30000));
      },
      "ended with exit status 66; its standard error holds a sanitizer's report:\n"
      "WARNING: ThreadSanitizer: data race\n  #0 free");
}
#endif

}  // namespace
