// The window's fonts: the families its layout was drawn for, loaded from font files where the
// platform has no family of that name, and fonts chosen so that the texts of a control stay whole.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <string_view>
#include <vector>

// Texts shown in one control, and the pixels its text has.
struct TextsInRoom {
  QStringList texts;
  int room = 0;
  int height = 0;  // where not 0, the pixels the texts have in height, each on a row of its own
};

// The family at 13 pixels; where the platform lacks it, it is loaded from fileName in one of the
// known font folders first, and the platform's GUI font stands in when that fails too.
QFont NamedFontAt13Px(std::string_view family, std::string_view fileName);

// The window's font for a screen of that device pixel ratio: System at 13 pixels at 100 %, Tahoma
// Bold at 13 pixels at every other scale.
QFont FormFontFor(qreal devicePixelRatio);

// The font as it is where the screen is not scaled, or where, drawn on it, it meets none of the
// face's embedded bitmaps and every text fits. Else the font at the nearest whole logical size
// (larger or smaller first) that meets no bitmap once scaled and at which every text fits, or
// failing that the nearest such size with its letters a little closer. Wine's Tahoma carries
// bitmaps for 8-13, 15 and 16 pixels that lose rows and glyphs (a missing "-", "Hile" for "File"),
// drawn as they are and scaled alike.
QFont ClearOfBitmapSizes(QFont font, qreal devicePixelRatio,
                         const std::vector<TextsInRoom>& controls = {}, bool largerFirst = true);

// The device pixels at which Windows' engine draws the font on a screen of that scale: its whole
// logical size, scaled.
qreal DrawnDevicePixels(const QFont& font, qreal devicePixelRatio);

// The memo's font: the given one, smaller where its lines do not fit; on a scaled screen clear of
// the face's bitmaps; at 100 %, where the face is Wine's (it has bitmaps), 12 pixels in place
// of 13.
QFont MemoFontFor(const QFont& memo, qreal devicePixelRatio,
                  const std::vector<TextsInRoom>& controls);

// The pixel sizes of the font's embedded bitmaps, none for a face without them.
std::vector<int> EmbeddedBitmapSizes(const QFont& font);

// True when a font drawn at that many device pixels may be drawn from one of those bitmaps.
bool MeetsABitmap(const std::vector<int>& bitmapSizes, qreal devicePixels);

// True when every text is at most its room wide in the font.
bool TextsFit(const QFont& font, const std::vector<TextsInRoom>& controls);

// The font, or the same at the largest smaller pixel size (down to 8) in which every text fits.
QFont ShrunkToFit(QFont font, const std::vector<TextsInRoom>& controls);

// The font of a log pane whose lines, written bold, must each keep to one row: the form's own
// where they fit in it, else the largest smaller size at which they do, clear of the face's
// bitmaps; its weight stays the form's.
QFont LogFontFor(const QFont& form, const QStringList& boldLines, int room, qreal devicePixelRatio);

// At 100 %, the platform's status-bar font where every text fits; else, and at every other scale,
// the classic Windows status-bar font (Tahoma, 11 pixels) where that fits; else the platform's
// font shrunk to fit.
QFont StatusBarFontFor(const std::vector<TextsInRoom>& panels, qreal devicePixelRatio);
