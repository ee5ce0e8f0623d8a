// The few file-system calls the ROM loader makes, so that tests can point it at temporary files
// or make a call fail. Every failing call throws std::runtime_error carrying the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ControllerState.h"

// An open file of a RomFileSystem; only the file system that made it knows what is inside.
class RomFileHandle {
 public:
  virtual ~RomFileHandle() = default;
};

class RomFileSystem {
 public:
  virtual ~RomFileSystem() = default;
  // True only for a regular file (following links): folders, FIFOs, devices and sockets are not.
  virtual bool IsRegularFile(const std::string& path) = 0;
  // Opens for reading without waiting (a FIFO's open never waits for a writer) and without denying
  // others read or write access. What it opened may be anything: ask IsOpenRegularFile.
  virtual std::unique_ptr<RomFileHandle> Open(const std::string& path) = 0;
  // True only if what the handle has open is a regular file, asked of the handle itself, so that
  // a rename after IsRegularFile cannot slip a FIFO or a device in.
  virtual bool IsOpenRegularFile(RomFileHandle& file) = 0;
  // The open file's full size in bytes, from the handle itself.
  virtual std::int64_t Size(RomFileHandle& file) = 0;
  // Reads up to count bytes at the read position; returns how many, 0 only at the end of the file.
  virtual std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) = 0;
  virtual void Close(RomFileHandle& file) = 0;
};

// The real file system of the machine the tool runs on.
std::unique_ptr<RomFileSystem> MakeSystemFileSystem();
