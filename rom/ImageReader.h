// Reads ROM files aside: each read runs on a thread of its own, neither the link's nor the
// window's, so that a file system that is slow or hangs holds nobody up. The reader never waits
// for a read: once it is destroyed nothing more is delivered, and a read that still hangs ends
// on its own, when the system lets it, with nobody to tell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RomFileSystem.h"
#include "RomLoader.h"

class ImageReader {
 public:
  // Runs on the reading thread, never after the reader is gone; it must only hand the read on.
  using Deliver = std::function<void(std::uint64_t id, RomRead read)>;
  // Reads still out past this are hanging: a further one is refused rather than a thread more.
  static constexpr int kReadsOutAtMost = 8;

  ImageReader(std::shared_ptr<RomFileSystem> files, Deliver deliver);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Starts reading path for the load id; false when kReadsOutAtMost reads are still out.
  bool Start(std::uint64_t id, const std::optional<std::string>& path);
  // Reads started from now on use files (tests point them at a file system of their own).
  void SetFileSystem(std::shared_ptr<RomFileSystem> files) { m_files = std::move(files); }

 private:
  // What the reading threads share with the reader; it outlives the reader while a read is out.
  struct Mailbox {
    std::mutex lock;
    bool open = true;  // under lock
    int out = 0;       // under lock
    Deliver deliver;   // called under lock while open
  };

  std::shared_ptr<Mailbox> m_mailbox;
  std::shared_ptr<RomFileSystem> m_files;
};
