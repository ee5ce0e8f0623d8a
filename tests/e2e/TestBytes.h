// Images to send and what came back, for the cases that run the tool and the loader.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

#include "LoaderResult.h"

inline QByteArray RandomBytes(int size, quint32 seed) {
  QRandomGenerator rng(seed);
  QByteArray bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(rng.bounded(256));
  return bytes;
}

// The first size bytes of what the loader rebuilt; empty when it has fewer.
inline QByteArray Prefix(const LoaderResult& result, int size) {
  if (static_cast<int>(result.image.size()) < size) return {};
  return QByteArray(reinterpret_cast<const char*>(result.image.data()), size);
}

// The program's console text with "\n" line ends: Windows writes "\r\n".
inline QString ConsoleText(const QByteArray& bytes) {
  return QString::fromUtf8(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}
