// Where the three listeners listen: one address and a TCP port for each of the ports 5, 6 and 7.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "PortChannel.h"

struct ListenPlace {
  static constexpr std::array<std::uint16_t, 3> kUsualPorts{
      kPortChannels[0].tcpPort, kPortChannels[1].tcpPort, kPortChannels[2].tcpPort};

  std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
  std::array<std::uint16_t, 3> tcpPorts = kUsualPorts;

  friend bool operator==(const ListenPlace&, const ListenPlace&) = default;
};

// "30370-30372" for consecutive ports, "30370,30380,30390" for others: as lvs-loader writes them.
inline std::string PortsText(const std::array<std::uint16_t, 3>& ports) {
  if (ports[1] == ports[0] + 1 && ports[2] == ports[0] + 2) {
    return std::to_string(ports[0]) + '-' + std::to_string(ports[2]);
  }
  return std::to_string(ports[0]) + ',' + std::to_string(ports[1]) + ',' + std::to_string(ports[2]);
}

// "127.0.0.1:30361", "[::1]:30361".
inline std::string AddressAndPort(const std::string& address, std::uint16_t port) {
  const bool six = address.find(':') != std::string::npos;
  return (six ? '[' + address + ']' : address) + ':' + std::to_string(port);
}
