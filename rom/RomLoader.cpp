#include "RomLoader.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace {

static_assert(kRomSizeLimit <= static_cast<std::int64_t>(kRomImageSize),
              "an accepted file must fit into RomImage");

constexpr std::uint8_t kImageReadyBit = 8;
constexpr std::size_t kBlockSize = 256;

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

LoadOutcome RomLoader::Load(const std::optional<std::string>& chosenPath) {
  if (!chosenPath || !m_files.IsRegularFile(*chosenPath)) {
    refuse();
    return LoadOutcome::NotOpened;
  }

  m_state.RomFileName = *chosenPath;
  std::optional<OpenRomFile> file;
  ReadOutcome outcome = ReadOutcome::Incomplete;
  try {
    file.emplace(m_state, m_files, m_files.Open(m_state.RomFileName));
    outcome = readImage(file->File());
  } catch (...) {
    // The operator asked for this file: what was loaded before must not go out in its place.
    dropImage();
    throw;
  }

  switch (outcome) {
    case ReadOutcome::NotAFile:
      refuse();
      file->Close();
      return LoadOutcome::NotOpened;
    case ReadOutcome::TooLarge:
      m_view.SetStatusText(kTextFileTooLarge);
      m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~kImageReadyBit);
      m_state.RomFileName.clear();
      file->Close();
      m_view.ClearDialogFileName();
      return LoadOutcome::TooLarge;
    case ReadOutcome::Incomplete:
      dropImage();
      file->Close();
      return LoadOutcome::Incomplete;
    case ReadOutcome::Whole:
      break;
  }

  // The image is whole before the link starts, so a failing send of InitLVS leaves no earlier
  // block count beside the new bytes.
  const auto size = static_cast<std::size_t>(m_state.RomFileSize);
  std::fill(m_state.RomImage.begin() + static_cast<std::ptrdiff_t>(size), m_state.RomImage.end(),
            std::uint8_t{0});
  m_state.ImageOffset = 0;
  m_state.BlockTotal = static_cast<std::uint8_t>((size + kBlockSize - 1) / kBlockSize);
  m_state.ImageLoaded = true;
  m_markReady(kImageReadyBit);
  m_view.SetStatusText(kTextFileChosen);
  file->Close();
  m_view.ClearDialogFileName();
  return LoadOutcome::Loaded;
}

RomLoader::ReadOutcome RomLoader::readImage(RomFileHandle& file) {
  // Asked of the open handle: the path may name something else since IsRegularFile.
  if (!m_files.IsOpenRegularFile(file)) return ReadOutcome::NotAFile;

  // The test is on the full size, so a file beyond the 32-bit range is refused, not wrapped.
  const std::int64_t size = std::max<std::int64_t>(m_files.Size(file), 0);
  m_state.RomFileSize = static_cast<std::int32_t>(
      std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));
  if (size >= kRomSizeLimit) return ReadOutcome::TooLarge;

  // Exactly the size found, then the end of the file: a file that shrank or grew meanwhile is no
  // image, whatever bytes it gave.
  const auto wanted = static_cast<std::size_t>(size);
  std::size_t stored = 0;
  while (stored < wanted) {
    const std::size_t got = m_files.Read(file, m_state.RomImage.data() + stored, wanted - stored);
    if (got == 0) return ReadOutcome::Incomplete;
    stored += std::min(got, wanted - stored);
  }
  std::uint8_t beyond = 0;
  if (m_files.Read(file, &beyond, 1) != 0) return ReadOutcome::Incomplete;
  return ReadOutcome::Whole;
}

void RomLoader::refuse() {
  m_view.SetStatusText(kTextFileNotOpened);
  m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~kImageReadyBit);
  m_state.RomFileName.clear();
}

void RomLoader::dropImage() {
  m_state.RomImage.fill(0);
  m_state.BlockTotal = 0;
  m_state.ImageOffset = 0;
  m_state.ImageLoaded = false;
  refuse();
}
