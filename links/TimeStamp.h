// The time of day in the connection log: the locale's long time format without its time zone,
// e.g. "09:05:41" on a 24-hour system, "9:05:41 AM" in en_US.
#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

// The format with its unquoted time-zone runs (t, tt, ...) removed, together with the blanks,
// commas and brackets that tie them to the rest; quoted text is left alone.
QString TimeFormatWithoutZone(const QString& format);
// time in locale's long time format, without a time zone.
QString TimeStampText(const QLocale& locale, QTime time);
// Reads the system's time zone (TZ, /etc/localtime) for the stamps; on the window thread before the
// link thread starts, so that the link thread's stamps never set the zone up themselves.
void SetUpTimeZone();
// The local time of day in the zone as last set up; any thread.
QTime CurrentLocalTime();
// The current local time in the user's locale, as the log shows it.
QString CurrentTimeStamp();
