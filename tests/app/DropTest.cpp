// A file dropped onto the window loads as if chosen in the Open File dialog; anything else dropped
// changes nothing and says why in panel 1.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>
#include <memory>

#include "WindowFixture.h"

namespace {

// An upper bound only: qWaitFor returns as soon as its condition holds, so the full time is spent
// just on a failure.
constexpr int kWaitMs = 30000;
constexpr int kInitBytesOnPort5 = 9;  // of the twelve-byte initialisation sequence

// Window fixture with a temporary folder for ROM files and, where a test asks for them, clients on
// the three ports. A test makes a file, hands its URL to DragAndDrop, then reads the outcome from
// panel 1 and LinkState. In ReadyMask the low three bits stand for the ports and 8 for a loaded
// file.
class DropTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    ShowActive();
    // A fatal failure in SetUp keeps the test body from running, so no test works without its
    // folder.
    ASSERT_TRUE(m_dir.isValid());
  }

  // Writes size bytes of 0x33, replacing a file of the same name. The QFile closes on return, so
  // the data is written out before the path is used. EXPECT stands here because ASSERT needs a
  // function returning void.
  QString MakeFile(const QString& name, qint64 size) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, '\x33'));
    return path;
  }

  // Drags the data onto the widget at its centre and drops it there, as a file manager does;
  // true if the widget took the drag. The load it may start has its results shown on return.
  bool DragAndDrop(QWidget* target, const QList<QUrl>& urls) {
    // The events keep only a pointer to this data, so it must outlive both sendEvent calls.
    QMimeData data;
    data.setUrls(urls);
    const QPoint centre = target->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A widget that refuses the drag gets no drop, as in a real drag.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    Settle();
    return drop.isAccepted();
  }

  // Connects a client to each port, so that a load sends the initialisation sequence.
  void ConnectAll() {
    for (int index = 0; index < 3; ++index) {
      auto client = std::make_unique<QTcpSocket>();
      client->connectToHost(QHostAddress::LocalHost, TcpPort(index));
      // The connection is completed later by the event loop, and destroying a socket would close
      // it, so the fixture keeps the clients until the test ends.
      m_clients.push_back(std::move(client));
    }
    // Masked with 7 so that only the three port bits count, whether or not a file is loaded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }, kWaitMs));
  }

  QTemporaryDir m_dir;
  std::vector<std::unique_ptr<QTcpSocket>> m_clients;
};

TEST_F(DropTest, OneFileLoadsAsTheDialogWouldAndStartsTheLink) {
  ConnectAll();
  const QString good = MakeFile("good.rom", 300);
  ASSERT_TRUE(DragAndDrop(window.get(), {QUrl::fromLocalFile(good)}));
  EXPECT_EQ(Panel(1)->text(), QString::fromUtf8("Файл выбран"));
  const ControllerState link = LinkState();
  // 7 for the three connected ports plus 8 for the file.
  EXPECT_EQ(link.ReadyMask, 15);
  EXPECT_EQ(link.BlockTotal, 2);
  EXPECT_EQ(link.RomFileName, good.toStdString());
  // The dropped path reaches the link state without becoming the dialog's file name.
  EXPECT_TRUE(window->DialogFileName().isEmpty());
  QTcpSocket& port5 = *m_clients[0];
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return port5.bytesAvailable() >= kInitBytesOnPort5; }, kWaitMs));
  // The wait ends at nine bytes or more, so this exact comparison also fails on surplus bytes that
  // have already arrived.
  EXPECT_EQ(port5.readAll().size(), kInitBytesOnPort5);
  EXPECT_TRUE(errors.empty());
}

TEST_F(DropTest, TheLoadersChecksAndTextsApply) {
  struct Case {
    const char* what;
    QString path;
    const char* status;
    std::uint8_t readyMaskAfter;
  };
  // The order matters: each accepted file sets bit 8, so the refusal after it shows the bit being
  // cleared. The large file is refused at 48896 bytes, 256 less than 48 * 1024 = 49152.
  const Case cases[] = {
      {"accepted", MakeFile("a.rom", 10), "Файл выбран", 8},
      {"too large", MakeFile("large.rom", 48896), "Размер файла > 48КБ!", 0},
      {"accepted again", MakeFile("b.rom", 256), "Файл выбран", 8},
      {"a folder", m_dir.path(), "Файл НЕ Открыт! - отмена.", 0},
      {"gone", m_dir.filePath("missing.rom"), "Файл НЕ Открыт! - отмена.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Panel(1)->clear();  // so that each drop's text is its own, not the last one's
    // The drop is accepted even when the load then fails; the refusal shows only in the panel and
    // the mask.
    ASSERT_TRUE(DragAndDrop(window.get(), {QUrl::fromLocalFile(c.path)}));
    EXPECT_EQ(Panel(1)->text(), QString::fromUtf8(c.status));
    EXPECT_EQ(LinkState().ReadyMask, c.readyMaskAfter);
  }
}

TEST_F(DropTest, SeveralFilesOrNoLocalFileChangeNothingAndSayWhy) {
  // A file is loaded first so that there is something to keep: unlike a file that fails to load,
  // these drops must leave bit 8, the name and the block count as they were.
  const QString good = MakeFile("good.rom", 300);
  ASSERT_TRUE(DragAndDrop(window.get(), {QUrl::fromLocalFile(good)}));
  ASSERT_EQ(LinkState().ReadyMask, 8);
  const std::string fileName = LinkState().RomFileName;

  struct Case {
    const char* what;
    QList<QUrl> urls;
    const char* status;
  };
  const Case cases[] = {
      {"two files",
       {QUrl::fromLocalFile(good), QUrl::fromLocalFile(MakeFile("b.rom", 1))},
       "Нужен один файл!"},
      {"a web address",
       {QUrl(QStringLiteral("https://example.org/game.rom"))},
       "Это не файл на диске!"},
      {"no address at all", {}, "Это не файл на диске!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Panel(1)->clear();
    ASSERT_TRUE(DragAndDrop(window.get(), c.urls));
    EXPECT_EQ(Panel(1)->text(), QString::fromUtf8(c.status));
    const ControllerState link = LinkState();
    EXPECT_EQ(link.ReadyMask, 8);
    EXPECT_EQ(link.RomFileName, fileName);
    EXPECT_EQ(link.BlockTotal, 2);
  }
  // A refused drop is reported in the panel alone, not through the error presenter.
  EXPECT_TRUE(errors.empty());
}

TEST_F(DropTest, AFileDroppedOnALogPaneLoadsAndLeavesItsTextAlone) {
  for (const char* name : {"Rich0", "Rich1"}) {
    SCOPED_TRACE(name);
    auto* pane = Control<QTextEdit>(name);
    const QString before = pane->toPlainText();
    Panel(1)->clear();
    // The viewport is the child widget that receives a text pane's drops. QTextEdit can insert
    // dropped data as text by itself, hence the comparison with the text from before.
    ASSERT_TRUE(DragAndDrop(pane->viewport(), {QUrl::fromLocalFile(MakeFile("p.rom", 40))}));
    EXPECT_EQ(Panel(1)->text(), QString::fromUtf8("Файл выбран"));
    EXPECT_EQ(pane->toPlainText(), before);
  }
}

}  // namespace
