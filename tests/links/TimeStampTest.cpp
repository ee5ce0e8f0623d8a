// The log's time of day: the locale's long time format without a time zone.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QTime>
#include <atomic>
#include <cstdlib>

#include "LinkThread.h"
#include "PortChannel.h"
#include "TimeStamp.h"

namespace {

struct FormatCase {
  const char* format;
  const char* expected;
};

class TimeFormatWithoutZoneTest : public ::testing::TestWithParam<FormatCase> {};

// Only a t outside quotes counts as the zone, so the one in 'it''s at' stays. Brackets go only
// when they held the zone: "H:mm:ss (t)" loses them, "(AP) h:mm:ss t" keeps them.
TEST_P(TimeFormatWithoutZoneTest, RemovesTheUnquotedZoneAndItsGlue) {
  // Both sides are decoded as UTF-8 because one case quotes a Cyrillic letter.
  EXPECT_EQ(TimeFormatWithoutZone(QString::fromUtf8(GetParam().format)),
            QString::fromUtf8(GetParam().expected));
}

// Shapes that Qt's locales use, plus quoting.
INSTANTIATE_TEST_SUITE_P(
    Formats, TimeFormatWithoutZoneTest,
    ::testing::Values(
        FormatCase{"HH:mm:ss t", "HH:mm:ss"}, FormatCase{"h:mm:ss AP t", "h:mm:ss AP"},
        FormatCase{"t HH:mm:ss", "HH:mm:ss"}, FormatCase{"AP h:mm:ss t", "AP h:mm:ss"},
        FormatCase{"H:mm:ss (t)", "H:mm:ss"}, FormatCase{"h:mm:ss AP, t", "h:mm:ss AP"},
        FormatCase{"h:mm:ss tttt AP", "h:mm:ss AP"}, FormatCase{"(AP) h:mm:ss t", "(AP) h:mm:ss"},
        FormatCase{"HH 'h' mm 'min' ss 's' t", "HH 'h' mm 'min' ss 's'"},
        FormatCase{"H:mm:ss 'ч'. t", "H:mm:ss 'ч'."},
        FormatCase{"'it''s at' HH:mm t", "'it''s at' HH:mm"}, FormatCase{"HH:mm:ss", "HH:mm:ss"}));

// The first port channel's tail supplies everything after the time, closing bracket included, so
// this pins the time text and the tail together as one exact line.
TEST(TimeStampTextTest, TwentyFourHourLocaleGivesTheLogLine) {
  const QLocale german(QLocale::German, QLocale::Germany);
  const QString line =
      u'[' + TimeStampText(german, QTime(9, 5, 41)) +
      QString::fromUtf8(kPortChannels[0].connectedTail.data(),
                        static_cast<qsizetype>(kPortChannels[0].connectedTail.size()));
  EXPECT_EQ(line, "[09:05:41] connected: 5");
}

TEST(TimeStampTextTest, TwelveHourLocaleKeepsAmPmWithoutZone) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(TimeStampText(us, QTime(9, 5, 41)), "9:05:41 AM");
  // Hour 21 also shows as 9, so only the PM tells this text from the morning one.
  EXPECT_EQ(TimeStampText(us, QTime(21, 5, 41)), "9:05:41 PM");
}

TEST(TimeStampTextTest, NoLocaleShowsAZoneOrDanglingGlue) {
  const QTime time(21, 5, 41);
  const QString zone = QLocale::c().toString(QDateTime::currentDateTime(), u"t");
  ASSERT_FALSE(zone.isEmpty());
  for (const QLocale& locale :
       QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyCountry)) {
    const QString text = TimeStampText(locale, time);
    SCOPED_TRACE(locale.name().toStdString() + " " +
                 locale.timeFormat(QLocale::LongFormat).toStdString());
    EXPECT_FALSE(text.contains(zone)) << text.toStdString();
    EXPECT_EQ(text, text.trimmed());
    EXPECT_FALSE(text.endsWith(u',') || text.contains(u"()"));
    EXPECT_FALSE(text.isEmpty());
  }
}

#ifndef _WIN32
// The stamp is the local time of the zone set up last: the hour and minute that Qt gives for the
// zone's offset from UTC (Nepal's 5:45 and a whole-hour zone, so that neither UTC nor a stale zone
// passes).
TEST(CurrentTimeStampTest, IsTheTimeOfTheZoneSetUpLast) {
  struct ZoneCase {
    const char* tz;
    int offsetSeconds;
  };
  for (const ZoneCase& zone :
       {ZoneCase{"NPT-5:45", 5 * 3600 + 45 * 60}, ZoneCase{"XST+3", -3 * 3600}}) {
    SCOPED_TRACE(zone.tz);
    ASSERT_EQ(::setenv("TZ", zone.tz, 1), 0);
    SetUpTimeZone();
    const auto expected = [&] {
      return TimeStampText(QLocale(),
                           QDateTime::currentDateTimeUtc().addSecs(zone.offsetSeconds).time());
    };
    // A second may turn between the readings: then they are taken again.
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
      const QString before = expected();
      const QString stamp = CurrentTimeStamp();
      if (expected() != before) continue;
      EXPECT_EQ(stamp, before);
      compared = true;
    }
    EXPECT_TRUE(compared);
  }
  ::unsetenv("TZ");
}

// Without TZ, each local time Qt makes (the window thread's file times, its settings) sets glibc's
// zone up again, freeing and copying its name. The link thread's stamps, made meanwhile, must not
// do the same: glibc's lock around it is invisible to ThreadSanitizer, which names the two a race
// (and only debug symbols of glibc would let a suppression find the frame).
TEST(CurrentTimeStampTest, LinkThreadStampsWhileTheWindowThreadReadsLocalTime) {
  ::unsetenv("TZ");
  LinkThread link;
  std::atomic<bool> stop{false};
  std::atomic<int> stamps{0};
  link.Post([&] {
    while (!stop.load()) {
      EXPECT_FALSE(CurrentTimeStamp().isEmpty());
      stamps.fetch_add(1);
    }
  });
  // Both at once: the link stamps until this thread has read local time a few hundred times and
  // seen as many stamps made meanwhile, whichever thread got going first.
  QElapsedTimer bound;
  bound.start();
  int reads = 0;
  while ((reads < 500 || stamps.load() < 500) && bound.elapsed() < 60000) {
    EXPECT_TRUE(QDateTime::currentDateTime().isValid());
    ++reads;
  }
  stop.store(true);
  EXPECT_GE(stamps.load(), 500);
  EXPECT_GE(reads, 500);
}
#endif

}  // namespace
