// A flood of one error through the whole tool: zero bytes on port 5 while port 6 has no client,
// with the window's own error dialogs. One box counts them, and after its OK the tool loads as
// before.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <cstdint>
#include <string>

#include "ErrorBoxes.h"
#include "ResidentMemory.h"
#include "WindowHarness.h"

namespace {

const QString kNoPort6 = QStringLiteral("List index out of bounds (0)");
const QString kSent = QString::fromUtf8("Файл отправлен.");

class ErrorStorm : public WindowHarness {
 protected:
  void SetUp() override {
    WindowHarness::SetUp();
    m_form->SetErrorPresenter(nullptr);
  }
  void TearDown() override {
    for (QMessageBox* box : VisibleErrorBoxes()) box->close();
    WindowHarness::TearDown();
  }
};

TEST_F(ErrorStorm, TenThousandTriggersWithPort6EmptyStandInOneBox) {
  auto port5 = Connect(5);
  auto port7 = Connect(7);
  ASSERT_TRUE(WaitFor([&] { return Ticked(5) && Ticked(7); }));
  const std::int64_t before = HeldBytes();
  port5->write(QByteArray(10000, '\0'));
  ASSERT_TRUE(WaitFor([&] { return TimesShown(kNoPort6) >= 10000; }, 120000))
      << TimesShown(kNoPort6) << " shown";
  RecordProperty("held_growth_kib", std::to_string((HeldBytes() - before) / 1024));

  const QList<QMessageBox*> boxes = VisibleErrorBoxes();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes.front()->text(), kNoPort6);
  EXPECT_EQ(boxes.front()->informativeText(), QStringLiteral("Repeated 9999 more times."));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // the window stays usable meanwhile
  EXPECT_EQ(port5->state(), QAbstractSocket::ConnectedState);
  EXPECT_EQ(port7->state(), QAbstractSocket::ConnectedState);

  // One OK, and the emulator that comes next gets the whole image.
  QTest::mouseClick(boxes.front()->button(QMessageBox::Ok), Qt::LeftButton);
  EXPECT_TRUE(VisibleErrorBoxes().isEmpty());
  Leave(port5, 5);
  Leave(port7, 7);
  const QByteArray image = RandomBytes(700, 11);
  BackgroundLoader loader({});
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);
  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
  EXPECT_TRUE(VisibleErrorBoxes().isEmpty());
}

}  // namespace
