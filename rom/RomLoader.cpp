#include "RomLoader.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

static_assert(kRomSizeLimit <= static_cast<std::int64_t>(kRomImageSize),
              "an accepted file must fit into RomImage");

constexpr std::uint8_t kImageReadyBit = 8;
constexpr std::size_t kBlockSize = 256;

// Holds the ROM file open for one read and closes it on every way out, also when an exception
// ends the read.
class OpenRomFile {
 public:
  OpenRomFile(RomFileSystem& files, std::unique_ptr<RomFileHandle> file)
      : m_files(files), m_file(std::move(file)) {}
  OpenRomFile(const OpenRomFile&) = delete;
  OpenRomFile& operator=(const OpenRomFile&) = delete;

  ~OpenRomFile() {
    if (!m_file) return;
    // The read is already failing: its own error is the one the operator sees, not the close's.
    try {
      m_files.Close(*m_file);
    } catch (...) {
    }
  }

  RomFileHandle& File() { return *m_file; }

  // Closes as a step of the read, so that a close error fails it; the file counts as closed anyway.
  void Close() {
    const std::unique_ptr<RomFileHandle> file = std::move(m_file);
    m_files.Close(*file);
  }

 private:
  RomFileSystem& m_files;
  std::unique_ptr<RomFileHandle> m_file;
};

// Exactly the size found, then the end of the file: a file that shrank or grew meanwhile is no
// image, whatever bytes it gave.
LoadOutcome ReadWhole(RomFileSystem& files, RomFileHandle& file, RomRead& read) {
  // Asked of the open handle: the path may name something else since IsRegularFile.
  if (!files.IsOpenRegularFile(file)) return LoadOutcome::NotOpened;
  // The test is on the full size, so a file beyond the 32-bit range is refused, not wrapped.
  const std::int64_t size = std::max<std::int64_t>(files.Size(file), 0);
  read.size = size;
  if (size >= kRomSizeLimit) return LoadOutcome::TooLarge;

  const auto wanted = static_cast<std::size_t>(size);
  read.bytes.resize(wanted);
  std::size_t stored = 0;
  while (stored < wanted) {
    const std::size_t got = files.Read(file, read.bytes.data() + stored, wanted - stored);
    if (got == 0) return LoadOutcome::Incomplete;
    stored += std::min(got, wanted - stored);
  }
  std::uint8_t beyond = 0;
  if (files.Read(file, &beyond, 1) != 0) return LoadOutcome::Incomplete;
  return LoadOutcome::Loaded;
}

}  // namespace

RomRead ReadRom(RomFileSystem& files, const std::optional<std::string>& path) {
  RomRead read;
  read.path = path;
  try {
    if (!path || !files.IsRegularFile(*path)) return read;
    OpenRomFile file(files, files.Open(*path));
    read.outcome = ReadWhole(files, file.File(), read);
    file.Close();
  } catch (const std::exception& error) {
    read.outcome = LoadOutcome::Failed;
    read.error = error.what();
  } catch (...) {
    read.outcome = LoadOutcome::Failed;
    read.error = "Unknown error";
  }
  if (read.outcome != LoadOutcome::Loaded) read.bytes.clear();
  return read;
}

RomLoader::RomLoader(ControllerState& state, RomFileSystem& files, RomView& view,
                     MarkReadyFn markReady)
    : m_state(state), m_files(files), m_view(view), m_markReady(std::move(markReady)) {}

LoadOutcome RomLoader::Load(const std::optional<std::string>& chosenPath) {
  return Apply(ReadRom(m_files, chosenPath));
}

LoadOutcome RomLoader::Apply(const RomRead& read) {
  if (read.size) {
    m_state.RomFileSize = static_cast<std::int32_t>(
        std::min<std::int64_t>(*read.size, std::numeric_limits<std::int32_t>::max()));
  }
  switch (read.outcome) {
    case LoadOutcome::NotOpened:
      refuse();
      return LoadOutcome::NotOpened;
    case LoadOutcome::TooLarge:
      m_view.SetStatusText(kTextFileTooLarge);
      m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~kImageReadyBit);
      m_state.RomFileName.clear();
      m_view.ClearDialogFileName();
      return LoadOutcome::TooLarge;
    case LoadOutcome::Incomplete:
      dropImage();
      return LoadOutcome::Incomplete;
    case LoadOutcome::Failed:
      // The operator asked for this file: what was loaded before must not go out in its place.
      dropImage();
      throw std::runtime_error(read.error);
    case LoadOutcome::Loaded:
      break;
  }

  // The image is whole before the link starts, so a failing send of InitLVS leaves no earlier
  // block count beside the new bytes.
  m_state.RomFileName = read.path.value_or(std::string());
  const std::size_t size = std::min(read.bytes.size(), m_state.RomImage.size());
  std::copy_n(read.bytes.begin(), size, m_state.RomImage.begin());
  std::fill(m_state.RomImage.begin() + static_cast<std::ptrdiff_t>(size), m_state.RomImage.end(),
            std::uint8_t{0});
  m_state.ImageOffset = 0;
  m_state.BlockTotal = static_cast<std::uint8_t>((size + kBlockSize - 1) / kBlockSize);
  m_state.ImageLoaded = true;
  m_markReady(kImageReadyBit);
  m_view.SetStatusText(kTextFileChosen);
  m_view.ClearDialogFileName();
  return LoadOutcome::Loaded;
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
