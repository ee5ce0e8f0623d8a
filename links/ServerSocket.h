// A TCP listener with the operations the port links rely on.
#pragma once

#include <QObject>

class ServerConnection;

class ServerSocket : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};
