// A stand-in for the LVS controller on three free loopback ports: sends the init sequence whenever
// a connection completes the set of three, answers triggers from a ControllerScript, and puts in
// the faults a test asks for. Lives on the test's main thread and its event loop.
#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ControllerScript.h"

class ScriptedController : public QObject {
 public:
  explicit ScriptedController(std::vector<std::uint8_t> image);
  ~ScriptedController() override;

  std::array<std::uint16_t, 3> ports() const;
  QString portList() const;  // "A,B,C" for the program's --ports
  std::int32_t clients() const;
  std::int32_t triggers() const { return m_triggers; }
  std::int32_t initsSent() const { return m_initsSent; }

  // Faults, each once. Positions count a port's bytes after the init sequence.
  void flipInit(int port, std::int32_t index, std::uint8_t mask);
  void flip(int port, std::int32_t position, std::uint8_t mask);
  void strayAfter(int port, std::int32_t trigger);
  void closeAfter(int port, std::int32_t trigger);
  void silentAfter(std::int32_t trigger);
  void holdInit() { m_holdInit = true; }
  // Closes the port's connection now.
  void drop(int port);

  // As after a new load with all three ports connected: a new image and the init sequence again.
  void reload(std::vector<std::uint8_t> image);

 private:
  struct Flip {
    int port = 0;
    std::int32_t position = -1;
    std::uint8_t mask = 0;
  };

  void accept(int index);
  void sendInit();
  void readTriggers();
  void send(int index, std::vector<std::uint8_t> bytes, bool init);

  std::array<std::unique_ptr<QTcpServer>, 3> m_servers;
  std::array<QTcpSocket*, 3> m_clients{};
  ControllerScript m_script;
  std::array<std::int32_t, 3> m_sent{};      // after the init sequence
  std::array<std::int32_t, 3> m_initSent{};  // of the init sequence
  std::int32_t m_triggers = 0;
  std::int32_t m_initsSent = 0;
  bool m_holdInit = false;
  Flip m_initFlip;
  Flip m_flip;
  Flip m_stray;  // position: the trigger after whose answer a stray 0x00 goes out
  Flip m_close;  // position: the trigger after whose answer the port's connection is aborted
  std::int32_t m_silentAfter = -1;
};
