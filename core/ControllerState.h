// The one record of state that every handler of the controller shares. Plain data, zero at start;
// main makes the single instance and hands it on by reference, and each test makes its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kRomImageSize = 49153;  // indices 0 to 49,152

struct ControllerState {
  std::uint8_t OutByte5 = 0;
  std::uint8_t OutByte6 = 0;
  std::uint8_t OutByte7 = 0;
  std::array<std::uint8_t, 4> InitBytes{};
  std::array<std::uint8_t, 2> StrobePair{};  // two zero bytes until the first InitLVS
  std::uint8_t InByte5 = 0;
  std::uint8_t InByte6 = 0;
  std::uint8_t InByte7 = 0;
  std::uint8_t ReadyMask = 0;  // bits 0-2: ports 5-7 have a client; bit 3: an image is loaded
  std::string RomFileName;     // UTF-8 path of the chosen file
  std::int32_t RomFileSize = 0;
  std::array<std::uint8_t, kRomImageSize> RomImage{};
  std::uint8_t LinkState = 0;
  std::uint8_t BlocksSent = 0;
  std::uint8_t BlockTotal = 0;
  std::uint8_t HeaderSum = 0;
  std::uint8_t AckCount = 0;
  std::int32_t ImageOffset = 0;
  std::uint8_t SubBlock = 0;
  // RomImage holds a whole image that the transfer may send: set by a good load, cleared by a load
  // that failed after touching the image. The transfer sends no frame without it.
  bool ImageLoaded = false;
};
