// The log's time of day: the locale's long time format without a time zone.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTime>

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
  // Every string contains the empty string, so an empty zone would make the contains check below
  // fail for each locale.
  ASSERT_FALSE(zone.isEmpty());
  for (const QLocale& locale :
       QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyCountry)) {
    const QString text = TimeStampText(locale, time);
    SCOPED_TRACE(locale.name().toStdString() + " " +
                 locale.timeFormat(QLocale::LongFormat).toStdString());
    EXPECT_FALSE(text.contains(zone)) << text.toStdString();
    // Catches a blank left at either end where the zone was cut out.
    EXPECT_EQ(text, text.trimmed());
    EXPECT_FALSE(text.endsWith(u',') || text.contains(u"()"));
    // An empty text would pass the checks above.
    EXPECT_FALSE(text.isEmpty());
  }
}

}  // namespace
