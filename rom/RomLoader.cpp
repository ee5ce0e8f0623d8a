#include "RomLoader.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

namespace {

static_assert(kRomSizeLimit <= static_cast<std::int64_t>(kRomImageSize),
              "an accepted file must fit into RomImage");

constexpr std::uint8_t kImageReadyBit = 8;
constexpr std::int32_t kBlockSize = 256;

// Holds the ROM file open for one load: RomFile points at it meanwhile, and it is closed on every
// way out, also when an exception ends the load.
class OpenRomFile {
 public:
  OpenRomFile(ControllerState& state, RomFileSystem& files, std::unique_ptr<RomFileHandle> file)
      : m_state(state), m_files(files), m_file(std::move(file)) {
    m_state.RomFile = m_file.get();
  }
  OpenRomFile(const OpenRomFile&) = delete;
  OpenRomFile& operator=(const OpenRomFile&) = delete;

  ~OpenRomFile() {
    if (!m_file) return;
    // The load is already failing: its own error is the one the operator sees, not the close's.
    try {
      m_files.Close(*m_file);
    } catch (...) {
    }
    m_state.RomFile = nullptr;
  }

  RomFileHandle& File() { return *m_file; }

  // Closes as a step of the load, so that a close error ends it; the file counts as closed anyway.
  void Close() {
    const std::unique_ptr<RomFileHandle> file = std::move(m_file);
    try {
      m_files.Close(*file);
    } catch (...) {
      m_state.RomFile = nullptr;
      throw;
    }
    m_state.RomFile = nullptr;
  }

 private:
  ControllerState& m_state;
  RomFileSystem& m_files;
  std::unique_ptr<RomFileHandle> m_file;
};

}  // namespace

RomLoader::RomLoader(ControllerState& state, RomFileSystem& files, RomView& view,
                     MarkReadyFn markReady)
    : m_state(state), m_files(files), m_view(view), m_markReady(std::move(markReady)) {}

void RomLoader::Load(const std::optional<std::string>& chosenPath) {
  if (!chosenPath || !m_files.IsRegularFile(*chosenPath)) {
    m_view.SetStatusText(kTextFileNotOpened);
    m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~kImageReadyBit);
    m_state.RomFileName.clear();
    return;
  }

  m_state.RomFileName = *chosenPath;
  OpenRomFile file(m_state, m_files, m_files.Open(m_state.RomFileName));

  // The test is on the full size, so a file beyond the 32-bit range is refused, not wrapped.
  const std::int64_t size = std::max<std::int64_t>(m_files.Size(file.File()), 0);
  m_state.RomFileSize = static_cast<std::int32_t>(
      std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));

  if (size >= kRomSizeLimit) {
    m_view.SetStatusText(kTextFileTooLarge);
    m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~kImageReadyBit);
    m_state.RomFileName.clear();
    file.Close();
    m_view.ClearDialogFileName();
    return;
  }

  // Never past the size found, even if the file grows meanwhile; a file that shrank ends early.
  const auto wanted = static_cast<std::size_t>(size);
  std::size_t stored = 0;
  while (stored < wanted) {
    const std::size_t got =
        m_files.Read(file.File(), m_state.RomImage.data() + stored, wanted - stored);
    if (got == 0) break;
    stored += got;
  }

  m_state.ImageOffset = 0;
  m_markReady(kImageReadyBit);
  const auto blocks = static_cast<std::int32_t>(size) / kBlockSize +
                      (static_cast<std::int32_t>(size) % kBlockSize != 0 ? 1 : 0);
  m_state.BlockTotal = static_cast<std::uint8_t>(blocks);
  m_view.SetStatusText(kTextFileChosen);
  file.Close();
  m_view.ClearDialogFileName();
}
