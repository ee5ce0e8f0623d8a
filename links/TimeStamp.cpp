#include "TimeStamp.h"

#include <algorithm>
#ifndef _WIN32
#include <ctime>
#endif

namespace {

// What may join a time-zone run to the rest of a format: "HH:mm:ss t", "t HH:mm:ss",
// "h:mm:ss AP, t".
bool isZoneGlue(QChar c) { return c.isSpace() || c == u','; }

bool isBracketPair(QChar open, QChar close) {
  return (open == u'(' && close == u')') || (open == u'[' && close == u']');
}

}  // namespace

QString TimeFormatWithoutZone(const QString& format) {
  // Each unquoted t run goes with the brackets around it alone ("(t)") and the glue on either
  // side; where text stood on both sides, one blank stays between them.
  QString result;
  result.reserve(format.size());
  bool quoted = false;
  qsizetype i = 0;
  while (i < format.size()) {
    const QChar c = format[i];
    if (c == u'\'') quoted = !quoted;
    if (quoted || c != u't') {
      result += c;
      ++i;
      continue;
    }
    while (i < format.size() && format[i] == u't') ++i;
    if (!result.isEmpty() && i < format.size() && isBracketPair(result.back(), format[i])) {
      result.chop(1);
      ++i;
    }
    bool glued = false;
    while (!result.isEmpty() && isZoneGlue(result.back())) {
      glued = true;
      result.chop(1);
    }
    while (i < format.size() && isZoneGlue(format[i])) {
      glued = true;
      ++i;
    }
    if (glued && !result.isEmpty() && i < format.size()) result += u' ';
  }
  return result;
}

QString TimeStampText(const QLocale& locale, QTime time) {
  return locale.toString(time, TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
}

void SetUpTimeZone() {
#ifndef _WIN32
  ::tzset();
#endif
}

QTime CurrentLocalTime() {
#ifdef _WIN32
  // GetLocalTime: the zone is the system's, with no state in the C library to share.
  return QTime::currentTime();
#else
  // Qt's local time calls tzset() each time, which with TZ unset frees and copies glibc's zone
  // name; the window thread does that too. localtime_r reads the zone set up before, no more.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  if (::localtime_r(&now.tv_sec, &local) == nullptr) {
    // Only a time beyond its range fails; the time of day in UTC then.
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(now.tv_sec % 86400) * 1000);
  }
  // A leap second's :60 is no QTime.
  return QTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59),
               static_cast<int>(now.tv_nsec / 1000000));
#endif
}

QString CurrentTimeStamp() { return TimeStampText(QLocale(), CurrentLocalTime()); }
