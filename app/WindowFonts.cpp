#include "WindowFonts.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QRawFont>
#include <QScreen>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "FormLayout.h"
#include "Utf8Text.h"

namespace {

constexpr int kSmallestPixelSize = 8;
// The closest the letters of a text are drawn, in per cent of their spacing, to fit a clear size.
constexpr int kClosestLetterSpacing = 84;
// The memo's size at 100 % where Tahoma is Wine's, checked whole by eye in each language.
constexpr int kUnscaledMemoPixelSize = 12;

bool HasFamily(const QString& family) {
  return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

bool IsScaled(qreal devicePixelRatio) { return std::abs(devicePixelRatio - 1.0) > 0.01; }

void LoadFamilyFile(std::string_view fileName) {
  for (std::string_view folder : kFontFolders) {
    const QString path = QDir(Utf8Text(folder)).filePath(Utf8Text(fileName));
    if (QFile::exists(path) && QFontDatabase::addApplicationFont(path) >= 0) return;
  }
}

// Pinned, so that a parent's font set later does not replace what was chosen here.
QFont Pinned(QFont font) {
  font.setFamily(font.family());
  font.setWeight(font.weight());
  if (font.pixelSize() > 0) {
    font.setPixelSize(font.pixelSize());
  } else {
    font.setPointSizeF(font.pointSizeF());
  }
  return font;
}

}  // namespace

QFont NamedFontAt13Px(std::string_view family, std::string_view fileName) {
  const QString name = Utf8Text(family);
  if (!HasFamily(name)) LoadFamilyFile(fileName);
  QFont font =
      HasFamily(name) ? QFont(name) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(kFontPixelSize);
  return Pinned(font);
}

QFont FormFontFor(qreal devicePixelRatio) {
  if (!IsScaled(devicePixelRatio)) return NamedFontAt13Px(kFormFontFamily, kFormFontFile);
  // The regular face first: loaded alone, the bold one would stand in for the memo's regular.
  QFont font = NamedFontAt13Px(kMemoFontFamily, kMemoFontFile);
  // Without its bold face Qt would embolden the regular one by smearing it.
  if (!QFontDatabase::styles(font.family()).contains(u"Bold", Qt::CaseInsensitive)) {
    LoadFamilyFile(kScaledFormFontFile);
  }
  font.setBold(true);
  // Smaller first: the log's lines, in this font, have no room to spare beside the scroll bar.
  return ClearOfBitmapSizes(font, devicePixelRatio, {}, false);
}

std::vector<int> EmbeddedBitmapSizes(const QFont& font) {
  // The bitmap location table: a header of 8 bytes, then 48 bytes per size, its pixels per em at
  // byte 44.
  const QByteArray table = QRawFont::fromFont(font).fontTable("EBLC");
  std::vector<int> sizes;
  if (table.size() < 8) return sizes;
  const auto byteAt = [&](qsizetype i) { return static_cast<std::uint8_t>(table[i]); };
  const std::uint32_t count = (std::uint32_t{byteAt(4)} << 24) | (std::uint32_t{byteAt(5)} << 16) |
                              (std::uint32_t{byteAt(6)} << 8) | std::uint32_t{byteAt(7)};
  for (std::uint32_t i = 0; i < count && 8 + 48 * (i + 1) <= std::uint32_t(table.size()); ++i) {
    sizes.push_back(byteAt(8 + 48 * i + 44));
  }
  return sizes;
}

bool MeetsABitmap(const std::vector<int>& bitmapSizes, qreal devicePixels) {
  // The engine may round the size or cut it: 16.5 at 150 % met the 16, and so did 17 reached
  // through a point size (16.99...).
  const int rounded = qRound(devicePixels);
  const int cut = static_cast<int>(std::floor(devicePixels));
  return std::any_of(bitmapSizes.begin(), bitmapSizes.end(),
                     [&](int size) { return size == rounded || size == cut; });
}

qreal DrawnDevicePixels(const QFont& font, qreal devicePixelRatio) {
  // Windows' font engine makes the font at a whole logical size and scales it to the screen.
  return QFontInfo(font).pixelSize() * devicePixelRatio;
}

QFont ClearOfBitmapSizes(QFont font, qreal devicePixelRatio,
                         const std::vector<TextsInRoom>& controls, bool largerFirst) {
  const std::vector<int> bitmaps = EmbeddedBitmapSizes(font);
  if (bitmaps.empty() || !IsScaled(devicePixelRatio)) return font;
  if (!MeetsABitmap(bitmaps, DrawnDevicePixels(font, devicePixelRatio)) &&
      TextsFit(font, controls)) {
    return font;
  }
  const int own = QFontInfo(font).pixelSize();
  // Whole logical sizes clear of every bitmap once scaled, nearest first: alternating larger and
  // smaller, or every smaller one before any larger.
  std::vector<int> sizes;
  for (int step = 1; step <= own; ++step) {
    const std::array<int, 2> pair =
        largerFirst ? std::array{own + step, own - step} : std::array{own - step, own + step};
    for (int size : pair) {
      if (size >= kSmallestPixelSize && !MeetsABitmap(bitmaps, size * devicePixelRatio)) {
        sizes.push_back(size);
      }
    }
  }
  if (!largerFirst) {
    std::stable_partition(sizes.begin(), sizes.end(), [&](int size) { return size < own; });
  }
  for (int size : sizes) {
    QFont candidate = font;
    candidate.setPixelSize(size);
    if (TextsFit(candidate, controls)) return candidate;
  }
  // None fits as it is: the nearest clear size with its letters drawn a little closer.
  for (int size : sizes) {
    QFont candidate = font;
    candidate.setPixelSize(size);
    for (int percent = 99; percent >= kClosestLetterSpacing; --percent) {
      candidate.setLetterSpacing(QFont::PercentageSpacing, percent);
      if (TextsFit(candidate, controls)) return candidate;
    }
  }
  return font;
}

bool TextsFit(const QFont& font, const std::vector<TextsInRoom>& controls) {
  const QFontMetrics metrics(font);
  for (const TextsInRoom& control : controls) {
    if (control.height > 0 && control.texts.size() * metrics.lineSpacing() > control.height) {
      return false;
    }
    for (const QString& text : control.texts) {
      if (metrics.horizontalAdvance(text) > control.room) return false;
    }
  }
  return true;
}

QFont ShrunkToFit(QFont font, const std::vector<TextsInRoom>& controls) {
  if (TextsFit(font, controls)) return font;
  for (int size = QFontInfo(font).pixelSize() - 1; size >= kSmallestPixelSize; --size) {
    font.setPixelSize(size);
    if (TextsFit(font, controls)) return font;
  }
  return font;
}

QFont MemoFontFor(const QFont& memo, qreal devicePixelRatio,
                  const std::vector<TextsInRoom>& controls) {
  QFont font = ShrunkToFit(memo, controls);
  if (IsScaled(devicePixelRatio)) return ClearOfBitmapSizes(font, devicePixelRatio, controls);
  // Unscaled, every size near 13 pixels is drawn unsmoothed, and Wine's bitmaps and outlines lose
  // glyphs there: 13 its "-", 14 and 11 their "m" or spacing. 12 draws each memo line whole.
  const std::vector<int> bitmaps = EmbeddedBitmapSizes(font);
  if (bitmaps.empty() || QFontInfo(font).pixelSize() != kFontPixelSize) return font;
  QFont whole = font;
  whole.setPixelSize(kUnscaledMemoPixelSize);
  return TextsFit(whole, controls) ? whole : font;
}

QFont LogFontFor(const QFont& form, const QStringList& boldLines, int room,
                 qreal devicePixelRatio) {
  QFont bold = form;
  bold.setBold(true);
  const std::vector<TextsInRoom> lines{{boldLines, room}};
  if (TextsFit(bold, lines)) return form;
  QFont fitted = ClearOfBitmapSizes(ShrunkToFit(bold, lines), devicePixelRatio, lines, false);
  fitted.setBold(form.bold());
  return fitted;
}

QFont StatusBarFontFor(const std::vector<TextsInRoom>& panels, qreal devicePixelRatio) {
  const QFont platform = Pinned(QApplication::font("QStatusBar"));
  if (!IsScaled(devicePixelRatio) && TextsFit(platform, panels)) return platform;
  const QString classic = Utf8Text(kMemoFontFamily);
  if (!HasFamily(classic)) LoadFamilyFile(kMemoFontFile);
  if (HasFamily(classic)) {
    QFont font(classic);
    font.setPixelSize(kStatusFallbackPixelSize);
    font = ClearOfBitmapSizes(font, devicePixelRatio, panels);
    if (TextsFit(font, panels)) return Pinned(font);
  }
  return ShrunkToFit(platform, panels);
}
