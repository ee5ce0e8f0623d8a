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
#include <cmath>
#include <cstdint>

#include "FormLayout.h"
#include "Utf8Text.h"

namespace {

constexpr int kSmallestPixelSize = 8;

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

QFont ClearOfBitmapSizes(QFont font, qreal devicePixelRatio,
                         const std::vector<TextsInRoom>& controls, bool largerFirst) {
  if (!IsScaled(devicePixelRatio) || font.pixelSize() <= 0) return font;
  const std::vector<int> bitmaps = EmbeddedBitmapSizes(font);
  const qreal own = font.pixelSize() * devicePixelRatio;
  if (!MeetsABitmap(bitmaps, own)) return font;
  // Whole device pixels, reached through a point size: a whole logical pixel size may land between
  // two device pixels on a bitmap (13 pixels are 16.25 at 125 %).
  const qreal pointsPerLogicalPixel =
      72.0 / QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  const int below = static_cast<int>(std::floor(own));
  // Nearest first, alternating larger and smaller; or every smaller size before any larger one.
  std::vector<int> devices;
  if (largerFirst) {
    for (int step = 0; step <= below; ++step)
      devices.insert(devices.end(), {below + 1 + step, below - step});
  } else {
    for (int size = below; size >= 0; --size) devices.push_back(size);
    for (int size = below + 1; size <= 2 * below; ++size) devices.push_back(size);
  }
  for (int device : devices) {
    if (device < kSmallestPixelSize ||
        std::find(bitmaps.begin(), bitmaps.end(), device) != bitmaps.end()) {
      continue;
    }
    QFont candidate = font;
    // A quarter pixel over, so that neither rounding nor cutting leaves the whole size.
    candidate.setPointSizeF((device + 0.25) / devicePixelRatio * pointsPerLogicalPixel);
    if (TextsFit(candidate, controls)) return candidate;
  }
  return font;
}

bool TextsFit(const QFont& font, const std::vector<TextsInRoom>& controls) {
  const QFontMetrics metrics(font);
  for (const TextsInRoom& control : controls) {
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
