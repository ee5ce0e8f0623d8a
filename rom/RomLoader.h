// Loads the ROM image the operator chose: checks it, copies its bytes into RomImage, works out
// BlockTotal and marks the image ready. The window runs the dialog and hands over its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// How a load ended, for those that report on it (the file watch); the status text says the same.
enum class LoadOutcome : std::uint8_t {
  Loaded,      // a new image is in place
  NotOpened,   // cancelled, missing or no regular file: an image loaded before stays
  TooLarge,    // kRomSizeLimit bytes or more: an image loaded before stays
  Incomplete,  // it changed while being read: no image is left
};

class RomLoader {
 public:
  using MarkReadyFn = std::function<void(std::uint8_t bit)>;
  RomLoader(ControllerState& state, RomFileSystem& files, RomView& view, MarkReadyFn markReady);

  // chosenPath is the dialog's answer (UTF-8), or nullopt when the operator cancelled it.
  // Errors of the file system end the load by propagating std::runtime_error; one in opening,
  // sizing or reading leaves no image loaded.
  LoadOutcome Load(const std::optional<std::string>& chosenPath);

 private:
  enum class ReadOutcome { NotAFile, TooLarge, Incomplete, Whole };

  ReadOutcome readImage(RomFileHandle& file);
  // The refusal: the text, bit 3 and the name; the image stays as it was.
  void refuse();
  // A load that failed once the operator's new file was opened: nothing of an image is left.
  void dropImage();

  ControllerState& m_state;
  RomFileSystem& m_files;
  RomView& m_view;
  MarkReadyFn m_markReady;
};
