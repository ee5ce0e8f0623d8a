// Loads a ROM image in two halves: ReadRom checks and reads the file into a buffer of its own, on
// any thread and without the shared record; RomLoader::Apply then puts what was read in place on
// the record (RomImage, BlockTotal, bit 3 and the status text). The window runs the dialog and
// hands over its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerState.h"
#include "RomFileSystem.h"
#include "StatusView.h"

inline constexpr std::int64_t kRomSizeLimit = 48896;  // files of this size or more are refused
inline constexpr std::string_view kTextFileChosen = "Файл выбран";
inline constexpr std::string_view kTextFileTooLarge = "Размер файла > 48КБ!";
inline constexpr std::string_view kTextFileNotOpened = "Файл НЕ Открыт! - отмена.";

// What the loader needs of the window besides the status panel.
class RomView : public StatusView {
 public:
  // Empties the open dialog's file-name field for its next showing.
  virtual void ClearDialogFileName() = 0;
};

// How a load ended; the status text says the same.
enum class LoadOutcome : std::uint8_t {
  Loaded,      // a new image is in place
  NotOpened,   // cancelled, missing or no regular file: no image is ready (bit 3 clear)
  TooLarge,    // kRomSizeLimit bytes or more: no image is ready (bit 3 clear)
  Incomplete,  // it changed while being read: no image is left
  Failed,      // the file system failed (error holds its text): no image is left
};

// One file as read aside: the whole image, or why there is none.
struct RomRead {
  LoadOutcome outcome = LoadOutcome::NotOpened;
  std::optional<std::string> path;   // as asked (UTF-8, or the system's bytes); nullopt: cancelled
  std::optional<std::int64_t> size;  // the open file's size, once it was found
  std::vector<std::uint8_t> bytes;   // Loaded: the image, exactly size bytes
  std::string error;                 // Failed: the system's text
};

// Reads the file at path (nullopt: the dialog was cancelled). Never throws for the file system's
// errors: they come back as Failed. The file is closed before it returns, on every path.
RomRead ReadRom(RomFileSystem& files, const std::optional<std::string>& path);

class RomLoader {
 public:
  using MarkReadyFn = std::function<void(std::uint8_t bit)>;
  RomLoader(ControllerState& state, RomFileSystem& files, RomView& view, MarkReadyFn markReady);

  // ReadRom, then Apply: a load on the caller's own thread.
  LoadOutcome Load(const std::optional<std::string>& chosenPath);
  // Puts what was read in place. A Failed read drops the image and then throws its error, as the
  // file system's error would have ended the load.
  LoadOutcome Apply(const RomRead& read);

 private:
  // The refusal: the text, bit 3 and the name; the image stays as it was.
  void refuse();
  // A load that failed once the operator's new file was opened: nothing of an image is left.
  void dropImage();

  ControllerState& m_state;
  RomFileSystem& m_files;
  RomView& m_view;
  MarkReadyFn m_markReady;
};
