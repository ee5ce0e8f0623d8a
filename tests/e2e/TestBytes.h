// Images to send, what came back, and the loader's way in, for the cases that run the tool and the
// loader.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QTest>

#include "EmulatedLoader.h"
#include "LoaderError.h"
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

// Connects the loader's three ports once a program listens on them; false when none did in time.
inline bool ConnectWhenListening(EmulatedLoader& loader, int timeoutMs) {
  return QTest::qWaitFor(
      [&] {
        try {
          loader.connectAll();
          return true;
        } catch (const LoaderError& error) {
          if (error.kind() != LoaderError::Kind::Refused) throw;
          return false;
        }
      },
      timeoutMs);
}
