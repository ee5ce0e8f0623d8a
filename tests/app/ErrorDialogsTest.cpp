// The window's error dialogs under a storm of one error: one box per text at a time with the
// repeats counted into it, memory flat, and the window free again after a single OK.
#include <QCheckBox>
#include <QHostAddress>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>
#include <QWidget>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "ErrorBoxes.h"
#include "ErrorDialogs.h"
#include "ResidentMemory.h"
#include "WindowFixture.h"

namespace {

constexpr int kWaitMs = 60000;
const QString kNoPort6 = QStringLiteral("List index out of bounds (0)");

// One step of the operator's day: an error with this text, or the OK of the box that shows it.
struct Error {
  const char* text;
};
struct Ok {
  const char* text;
};
using Step = std::variant<Error, Ok>;

QMessageBox* BoxOf(const QString& text) {
  for (QMessageBox* box : VisibleErrorBoxes()) {
    if (box->text() == text) return box;
  }
  return nullptr;
}

class ErrorDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override {
    dialogs.reset();
    parent.reset();  // takes the boxes with it
  }
  // A parent without boxes and dialogs that have seen nothing.
  void Fresh() {
    TearDown();
    parent = std::make_unique<QWidget>();
    dialogs = std::make_unique<ErrorDialogs>([this](const QString& text) {
      auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("test"), text,
                                  QMessageBox::Ok, parent.get());
      box->setAttribute(Qt::WA_DeleteOnClose);
      return box;
    });
  }

  std::unique_ptr<QWidget> parent;
  std::unique_ptr<ErrorDialogs> dialogs;
};

TEST_F(ErrorDialogsTest, OneBoxPerTextStandsAndItsRepeatsAreCountedUntilItIsAnswered) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::map<QString, QString> boxes;  // text -> informative line, of every box left on screen
  };
  const Case cases[] = {
      {"one error", {Error{"a"}}, {{"a", ""}}},
      {"one repeat", {Error{"a"}, Error{"a"}}, {{"a", "Repeated 1 more time."}}},
      {"texts apart",
       {Error{"a"}, Error{"b"}, Error{"a"}, Error{"a"}, Error{"b"}, Error{"c"}},
       {{"a", "Repeated 2 more times."}, {"b", "Repeated 1 more time."}, {"c", ""}}},
      {"answered, then anew",
       {Error{"a"}, Error{"a"}, Error{"a"}, Ok{"a"}, Error{"a"}},
       {{"a", ""}}},
      {"answered, then repeated",
       {Error{"a"}, Error{"a"}, Ok{"a"}, Error{"a"}, Error{"a"}, Error{"a"}},
       {{"a", "Repeated 2 more times."}}},
      {"the other stays",
       {Error{"a"}, Error{"b"}, Error{"b"}, Ok{"a"}, Error{"b"}},
       {{"b", "Repeated 2 more times."}}},
      {"all answered", {Error{"a"}, Error{"a"}, Ok{"a"}}, {}},
      {"texts differ by a blank", {Error{"a"}, Error{"a "}}, {{"a", ""}, {"a ", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();

    for (const Step& step : c.steps) {
      if (const auto* error = std::get_if<Error>(&step)) {
        dialogs->Show(QString::fromLatin1(error->text));
      } else {
        QMessageBox* box = BoxOf(QString::fromLatin1(std::get<Ok>(step).text));
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
      }
    }
    const auto onScreen = [] {
      std::map<QString, QString> boxes;
      for (const QMessageBox* box : VisibleErrorBoxes()) {
        EXPECT_FALSE(boxes.count(box->text())) << box->text().toStdString() << " twice";
        boxes[box->text()] = box->informativeText();
      }
      return boxes;
    };
    // The informative lines follow within a fraction of a second.
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreen() == c.boxes; }, kWaitMs));
    EXPECT_EQ(onScreen(), c.boxes);
  }
}

TEST_F(ErrorDialogsTest, AnEscapedOrClosedBoxCountsAsAnswered) {
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Escape" : "close");
    dialogs->Show(QStringLiteral("a"));
    dialogs->Show(QStringLiteral("a"));
    QMessageBox* box = BoxOf(QStringLiteral("a"));
    ASSERT_NE(box, nullptr);
    if (escape) {
      QTest::keyClick(box, Qt::Key_Escape);
    } else {
      box->close();
    }
    EXPECT_TRUE(VisibleErrorBoxes().isEmpty());
    dialogs->Show(QStringLiteral("a"));
    ASSERT_EQ(VisibleErrorBoxes().size(), 1);
    EXPECT_NE(VisibleErrorBoxes().front(), box);
    EXPECT_TRUE(VisibleErrorBoxes().front()->informativeText().isEmpty());
    VisibleErrorBoxes().front()->close();
  }
}

TEST(ErrorDialogsRepeatLine, SaysHowManyMoreTimes) {
  EXPECT_EQ(ErrorDialogs::RepeatLine(1), QStringLiteral("Repeated 1 more time."));
  EXPECT_EQ(ErrorDialogs::RepeatLine(2), QStringLiteral("Repeated 2 more times."));
  EXPECT_EQ(ErrorDialogs::RepeatLine(99999), QStringLiteral("Repeated 99999 more times."));
}

// The real window with its own dialogs; port 6 has no client, so every zero byte on port 5 ends
// its handler with "List index out of bounds (0)".
class ErrorStormTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    window->SetErrorPresenter(nullptr);
    window->SetFileChooser([this]() -> std::optional<QString> {
      ++chooserCalls;
      return std::nullopt;
    });
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    port5.connectToHost(QHostAddress::LocalHost, TcpPort(0));
    port7.connectToHost(QHostAddress::LocalHost, TcpPort(2));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return Control<QCheckBox>("CBox5")->isChecked() &&
                 Control<QCheckBox>("CBox7")->isChecked();
        },
        kWaitMs));
  }
  void TearDown() override {
    for (QMessageBox* box : VisibleErrorBoxes()) box->close();
  }
  // Sends zero bytes to port 5 and waits until the boxes have counted them all.
  bool Storm(qint64 bytes, qint64 total) {
    port5.write(QByteArray(static_cast<qsizetype>(bytes), '\0'));
    return QTest::qWaitFor([&] { return TimesShown(kNoPort6) >= total; }, kWaitMs);
  }

  QTcpSocket port5;
  QTcpSocket port7;
  int chooserCalls = 0;
};

TEST_F(ErrorStormTest, TenThousandErrorsStandInOneBoxAndOneOkFreesTheWindow) {
  ASSERT_TRUE(Storm(10000, 10000));
  const QList<QMessageBox*> boxes = VisibleErrorBoxes();
  ASSERT_EQ(boxes.size(), 1);
  QMessageBox* box = boxes.front();
  EXPECT_EQ(box->text(), kNoPort6);
  EXPECT_EQ(box->informativeText(), QStringLiteral("Repeated 9999 more times."));
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  // While it stands, the window is the operator's: nothing modal, Open File answers.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QTest::mouseClick(Control<QPushButton>("ButSend"), Qt::LeftButton);
  EXPECT_EQ(chooserCalls, 1);

  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  EXPECT_TRUE(VisibleErrorBoxes().isEmpty());
  QTest::mouseClick(Control<QPushButton>("ButSend"), Qt::LeftButton);
  EXPECT_EQ(chooserCalls, 2);

  // The next error after the answer has a box of its own again.
  ASSERT_TRUE(Storm(1, 1));
  ASSERT_EQ(VisibleErrorBoxes().size(), 1);
  EXPECT_TRUE(VisibleErrorBoxes().front()->informativeText().isEmpty());

  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
}

TEST_F(ErrorStormTest, MemoryStaysFlatUnderAHundredThousandErrors) {
  ASSERT_TRUE(Storm(1, 1));  // the one box the storm may cost
  const std::int64_t before = HeldBytes();
  ASSERT_GT(before, 0);
  // In slices, so that a box per error is caught long before it fills the machine.
  constexpr qint64 kSlice = 2000;
  qint64 total = 1;
  std::int64_t after = before;
  while (total < 1 + 100000) {
    total += kSlice;
    ASSERT_TRUE(Storm(kSlice, total)) << "after " << total - kSlice << " errors";
    after = HeldBytes();
    ASSERT_LT(after - before, 20 * kMiB) << "after " << total << " errors";
  }
  EXPECT_EQ(VisibleErrorBoxes().size(), 1);
  EXPECT_EQ(TimesShown(kNoPort6), total);
  RecordProperty("held_growth_kib", std::to_string((after - before) / 1024));
}

}  // namespace
