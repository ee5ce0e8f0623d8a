// The link's calls on their way to the window: copies, played on the window's thread in the order
// posted, one wake-up per batch, and past the bound lines counted and port boxes at their latest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <string>
#include <thread>

#include "PostedLinkEvents.h"
#include "QtPrinters.h"

namespace {

// Each call as a line, and the thread it came on.
class Played final : public LinkEvents {
 public:
  // The style is written as its enum number, so the expected lines end in 1 for Connected and 0
  // for Current.
  void AppendLog(const QString& line, LogStyle style) override {
    Add(QStringLiteral("log %1 %2").arg(line).arg(static_cast<int>(style)));
  }
  void SetPortTicked(std::uint8_t port, bool ticked) override {
    Add(QStringLiteral("tick %1 %2").arg(port).arg(ticked));
  }
  // A string_view need not end in a zero byte, so the length goes along with the pointer.
  void SetStatusText(std::string_view utf8) override {
    Add(QStringLiteral("status ") + QString::fromUtf8(utf8.data(), std::ssize(utf8)));
  }
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    Add(QStringLiteral("step %1 %2 %3")
            .arg(static_cast<int>(step))
            .arg(blocksSent)
            .arg(blockTotal));
  }
  void ClearDialogFileName() override { Add(QStringLiteral("clear")); }
  void LoadDone() override { Add(QStringLiteral("done")); }
  void LoadReached(LoadId id, LoadStage stage) override {
    Add(QStringLiteral("load %1 %2").arg(id).arg(static_cast<int>(stage)));
  }
  void TransferBrokenOff() override { Add(QStringLiteral("broken off")); }
  void Note(const QString& line) override { Add(QStringLiteral("note ") + line); }
  void ShowError(const QString& text, std::int64_t times) override {
    Add(QStringLiteral("error %1 %2").arg(text).arg(times));
  }

  QStringList calls;
  // Once set it stays set, so a single call off the application's thread is enough to fail the
  // check.
  bool onOtherThread = false;

 private:
  void Add(const QString& call) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) onOtherThread = true;
    calls << call;
  }
};

// The wake-up names its slot by the string "Drain", so the method must stay known to Qt's
// meta-object system under that name: hence Q_OBJECT, Q_INVOKABLE and the .moc included at the
// end.
class Window : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void Drain() {
    ++drains;
    events.Drain();
  }

  Played played;
  // Declared after played, which it is handed at construction and which is therefore built first
  // and destroyed last.
  PostedLinkEvents events{*this, "Drain", played};
  int drains = 0;
};

// Runs post on a thread of its own, as the link does, and waits for it.
template <typename Post>
void OnLinkThread(Post post) {
  std::thread link(post);
  link.join();
}

// No event loop runs in these tests. A queued call waits as a MetaCall event, and this runs those
// posted to the window at once, on the calling thread.
void Deliver(Window& window) { QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall); }

TEST(PostedLinkEvents, EachCallIsPlayedOnTheWindowsThreadInItsOrderAfterOneWakeUp) {
  Window window;
  OnLinkThread([&] {
    LinkEvents& events = window.events;
    events.AppendLog(QStringLiteral("[10:00:00] port 5 connected"), LogStyle::Connected);
    events.SetPortTicked(5, true);
    events.SetStatusText("Файл выбран");
    events.ShowTransferStep(TransferStep::BlockSent, 3, 20);
    events.ClearDialogFileName();
    events.LoadDone();
    events.LoadReached(7, LoadStage::InPlace);
    events.TransferBrokenOff();
    events.Note(QStringLiteral("a.rom sent"));
    events.ShowError(QStringLiteral("Socket error"), 3);
  });
  EXPECT_TRUE(window.played.calls.isEmpty());  // nothing runs on the link's thread
  Deliver(window);
  // Ten calls were posted before the window had a chance to run, and they share one wake-up.
  EXPECT_EQ(window.drains, 1);
  EXPECT_FALSE(window.played.onOtherThread);
  EXPECT_EQ(window.played.calls,
            QStringList({"log [10:00:00] port 5 connected 1", "tick 5 1",
                         QString::fromUtf8("status Файл выбран"), "step 1 3 20", "clear", "done",
                         "load 7 1", "broken off", "note a.rom sent", "error Socket error 3"}));
}

TEST(PostedLinkEvents, PastTheBoundLinesAreCountedAndEachBoxKeepsItsLatestState) {
  Window window;
  const auto bound = static_cast<int>(PostedLinkEvents::kQueuedAtMost);
  OnLinkThread([&] {
    for (int i = 0; i < bound; ++i) window.events.AppendLog(QString::number(i), LogStyle::Current);
    for (int i = 0; i < 5; ++i) window.events.AppendLog(QStringLiteral("late"), LogStyle::Current);
    // The queue is already full here. Port 6 changes twice but yields one line with its last
    // state, "tick 6 0", and port 7 yields "tick 7 1". With the line counting the five late ones,
    // that makes bound + 3.
    window.events.SetPortTicked(6, true);
    window.events.SetPortTicked(6, false);
    window.events.SetPortTicked(7, true);
  });
  Deliver(window);
  const QStringList& calls = window.played.calls;
  // An assert, since the checks below index into the list.
  ASSERT_EQ(calls.size(), bound + 3);
  EXPECT_EQ(calls.front(), QStringLiteral("log 0 0"));
  EXPECT_EQ(calls[bound - 1], QStringLiteral("log %1 0").arg(bound - 1));
  // The count is played after the boxes, although the late lines were posted before them.
  EXPECT_EQ(calls.mid(bound),
            QStringList({"tick 6 0", "tick 7 1",
                         "log (5 more lines came faster than they could be shown) 0"}));

  // Drained, the queue takes every call again, and counts nothing left over.
  window.played.calls.clear();
  // A full match on one line shows that neither the count of five nor the box states survived the
  // first drain.
  window.events.AppendLog(QStringLiteral("again"), LogStyle::Current);
  Deliver(window);
  EXPECT_EQ(window.played.calls, QStringList({"log again 0"}));
}

}  // namespace

#include "PostedLinkEventsTest.moc"
