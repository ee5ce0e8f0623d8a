#include "ImageReader.h"

#include <thread>
#include <utility>

ImageReader::ImageReader(std::shared_ptr<RomFileSystem> files, Deliver deliver)
    : m_mailbox(std::make_shared<Mailbox>()), m_files(std::move(files)) {
  m_mailbox->deliver = std::move(deliver);
}

ImageReader::~ImageReader() {
  // Under the lock: a delivery under way ends before this returns, and none starts after it.
  const std::lock_guard lock(m_mailbox->lock);
  m_mailbox->open = false;
  m_mailbox->deliver = {};
}

bool ImageReader::Start(std::uint64_t id, const std::optional<std::string>& path) {
  {
    const std::lock_guard lock(m_mailbox->lock);
    if (m_mailbox->out >= kReadsOutAtMost) return false;
    ++m_mailbox->out;
  }
  // Detached: a read stuck in the system must not hold up whoever ends the reader. The thread
  // owns all it uses.
  std::thread([mailbox = m_mailbox, files = m_files, id, path] {
    RomRead read = ReadRom(*files, path);
    const std::lock_guard lock(mailbox->lock);
    --mailbox->out;
    if (mailbox->open) mailbox->deliver(id, std::move(read));
  }).detach();
  return true;
}
