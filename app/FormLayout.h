// The window's fixed look in one place: client size, each control's place, texts and hint, the
// memo's lines, the dialog's filter and the fonts.
#pragma once

#include <array>
#include <string_view>

// A control's place in the client area (96 pixels per inch) with its caption and hint.
struct ControlPlace {
  std::string_view name;
  int left;
  int top;
  int width;
  int height;
  std::string_view text;
  std::string_view hint;
};

inline constexpr std::string_view kCaption = "Виртуальный контроллер ЛВС";
inline constexpr int kClientWidth = 314;
inline constexpr int kClientHeight = 482;
inline constexpr int kStatusBarHeight = 19;
inline constexpr int kHintPanelWidth = 150;

inline constexpr int kFontPixelSize = 13;
inline constexpr std::string_view kFormFontFamily = "System";
inline constexpr std::string_view kMemoFontFamily = "Tahoma";
// Where the platform lacks those families, metric-compatible ones are loaded from these files,
// looked for in these folders (Debian's fonts-wine; Windows has the real families).
inline constexpr std::string_view kFormFontFile = "system.ttf";
inline constexpr std::string_view kMemoFontFile = "tahoma.ttf";
inline constexpr std::array<std::string_view, 1> kFontFolders{"/usr/share/wine/fonts"};
// System is a bitmap face drawn for 96 dpi alone: on a scaled screen Qt draws it at its one size
// with the scaled spacing. There the window's own font is Tahoma Bold, an outline face that
// scales, at 13 pixels (or the nearest size clear of its embedded bitmaps).
inline constexpr std::string_view kScaledFormFontFile = "tahomabd.ttf";
// The status-bar font of the Windows the layout was drawn for (Tahoma 8 pt at 96 dpi): the
// status bar takes it where the platform's own status-bar font would cut a panel's text, and on
// every scaled screen: there the platform's font may be a bitmap face (Wine's MS Sans Serif at
// 144 dpi), which Qt scales by dropping rows of pixels.
inline constexpr int kStatusFallbackPixelSize = 11;

inline constexpr ControlPlace kButSend{"ButSend", 5, 2, 108, 31, "Open File", "open ROM-file"};
inline constexpr ControlPlace kButOpen{"ButOpen", 152, 2, 71, 31, "Start", "Start Servers"};
inline constexpr ControlPlace kButClose{"ButClose", 232, 2, 81, 31, "Stop", "Stop Servers"};
// Ports 5, 6, 7 in this order.
inline constexpr std::array<ControlPlace, 3> kPortBoxes{{
    {"CBox5", 48, 104, 41, 17, "P5", ""},
    {"CBox6", 96, 104, 41, 17, "P6", ""},
    {"CBox7", 144, 104, 41, 17, "P7", ""},
}};
inline constexpr ControlPlace kRich0{"Rich0", 0, 128, 225, 217, "", ""};
inline constexpr ControlPlace kRich1{"Rich1", 224, 128, 89, 217, "", ""};
inline constexpr ControlPlace kMemo1{"Memo1", 0, 352, 313, 105, "", ""};
// The transfer's progress, in the band between the buttons and the port boxes; hidden at rest.
inline constexpr ControlPlace kTransferBar{"TransferBar", 5, 56, 308, 24, "", ""};
inline constexpr std::string_view kTransferBarFormat = "block %1 of %2";
// A transfer broken off by Stop or by the emulator leaving: the bar stays where it was, greyed, and
// says so; panel 1 says so too, in place of the last transfer's "sent".
inline constexpr std::string_view kTransferBarStoppedFormat = "stopped in block %1 of %2";
inline constexpr std::string_view kTextTransferBrokenOff = "Передача прервана.";

// The operator's instructions, shown greyed in Memo1.
inline constexpr std::array<std::string_view, 6> kMemoLines{
    "1. Запустить эту программу.",
    "2. Запустить эмулятор Вектора \"Tarpo\".",
    "3. В эмуляторе F1+F11 (загрузка с кассеты)",
    "4. В этой программе \"Open File\" - выбрать файл",
    "5. В эмулятое F1+F3+F11 - загрузка с ЛВС",
    "должна начаться загрузка программы.",
};

// Panel 1's answer to a drop that brings no single local file: several files, or something else.
inline constexpr std::string_view kTextDropOneFileOnly = "Нужен один файл!";
inline constexpr std::string_view kTextDropNotAFile = "Это не файл на диске!";

// One entry, showing only files that end in .rom.
inline constexpr std::string_view kOpenDialogFilter = "All Files (*.rom)";
