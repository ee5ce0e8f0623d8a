// The tool's fixed texts, kept as UTF-8 in its tables, as Qt strings.
#pragma once

#include <QString>
#include <string_view>

inline QString Utf8Text(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
