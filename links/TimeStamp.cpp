#include "TimeStamp.h"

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

QString CurrentTimeStamp() { return TimeStampText(QLocale(), QTime::currentTime()); }
