#include "WindowFonts.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <cmath>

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

QFont StatusBarFontFor(const std::vector<TextsInRoom>& panels, qreal devicePixelRatio) {
  const QFont platform = Pinned(QApplication::font("QStatusBar"));
  if (!IsScaled(devicePixelRatio) && TextsFit(platform, panels)) return platform;
  const QString classic = Utf8Text(kMemoFontFamily);
  if (!HasFamily(classic)) LoadFamilyFile(kMemoFontFile);
  if (HasFamily(classic)) {
    QFont font(classic);
    font.setPixelSize(kStatusFallbackPixelSize);
    if (TextsFit(font, panels)) return Pinned(font);
  }
  return ShrunkToFit(platform, panels);
}
