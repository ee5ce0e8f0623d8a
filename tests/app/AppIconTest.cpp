// The program's icon comes with the program at each rendered size, and the window shows it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <array>
#include <cstdint>
#include <memory>

#include "AppIcon.h"
#include "ControllerState.h"
#include "TKorvexForm.h"

namespace {

const QList<QSize> kSizes = {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {256, 256}};

TEST(AppIconTest, EverySizeIsItsOwnPictureWithTransparentCorners) {
  const QIcon icon = AppIcon();
  ASSERT_EQ(icon.availableSizes(), kSizes);
  for (const QSize& size : kSizes) {
    SCOPED_TRACE(size.width());
    // A missing resource file would still be listed, with an empty picture.
    const QImage image = icon.pixmap(size).toImage();
    ASSERT_EQ(image.size(), size);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    const QRgb middle = image.pixel(size.width() / 2, size.height() / 2);
    EXPECT_EQ(qAlpha(middle), 255);
    EXPECT_GT(qBlue(middle), qRed(middle));  // the picture's dark blue, not an empty one
  }
}

TEST(AppIconTest, TheWindowTakesTheProgramsIcon) {
  auto state = std::make_unique<ControllerState>();
  {
    TKorvexForm form(*state, std::array<std::uint16_t, 3>{0, 0, 0});
    EXPECT_NE(form.windowIcon().availableSizes(), kSizes);  // it is the call that gives it
  }
  InstallAppIcon();
  {
    TKorvexForm form(*state, std::array<std::uint16_t, 3>{0, 0, 0});
    EXPECT_EQ(form.windowIcon().availableSizes(), kSizes);
  }
  QApplication::setWindowIcon(QIcon());
}

}  // namespace
