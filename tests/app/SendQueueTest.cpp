// The parts of --send that need no process: the news on the wire, the queue that gives each send
// its turn and its own outcome, and the progress line.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtEndian>
#include <map>
#include <string>
#include <vector>

#include "SendProgress.h"
#include "SendQueue.h"
#include "SingleInstance.h"

namespace {

using Outcome = SendNews::Outcome;

SendNews Blocks(std::int32_t sent, std::int32_t total) {
  SendNews news;
  news.kind = SendNews::Kind::Blocks;
  news.sent = sent;
  news.total = total;
  return news;
}

SendNews Ended(Outcome outcome, std::string reason = {}) {
  SendNews news;
  news.kind = SendNews::Kind::Outcome;
  news.outcome = outcome;
  news.reason = std::move(reason);
  return news;
}

// --- The news on the wire ------------------------------------------------------------------------

TEST(SendNewsWire, EachMessageComesThroughWholeAndEachPartWantsTheRest) {
  const SendNews messages[] = {
      SendNews{},
      Blocks(0, 191),
      Blocks(191, 191),
      Blocks(SendNews::kMaxBlocks, SendNews::kMaxBlocks),
      Ended(Outcome::Sent),
      Ended(Outcome::NotLoaded, "Permission denied"),
      Ended(Outcome::BrokenOff),
      Ended(Outcome::Replaced),
      Ended(Outcome::Busy, std::string(SendNews::kMaxReasonBytes, 'x')),
  };
  QByteArray stream;
  for (const SendNews& news : messages) {
    const QByteArray bytes = EncodeSendNews(news);
    SendNews parsed;
    qsizetype used = 0;
    ASSERT_EQ(ParseSendNews(bytes, parsed, used), HandOffParse::Done);
    EXPECT_EQ(parsed, news);
    EXPECT_EQ(used, bytes.size());
    for (qsizetype size = 0; size < bytes.size(); ++size) {
      EXPECT_EQ(ParseSendNews(QByteArrayView(bytes).first(size), parsed, used), HandOffParse::More)
          << size;
    }
    stream += bytes;
  }
  // Back to back, as they come: each takes its own bytes only.
  std::vector<SendNews> read;
  while (!stream.isEmpty()) {
    SendNews parsed;
    qsizetype used = 0;
    ASSERT_EQ(ParseSendNews(stream, parsed, used), HandOffParse::Done);
    read.push_back(parsed);
    stream.remove(0, used);
  }
  EXPECT_EQ(read, std::vector<SendNews>(std::begin(messages), std::end(messages)));
}

TEST(SendNewsWire, AReasonPastTheBoundIsCutThere) {
  const QByteArray bytes = EncodeSendNews(Ended(Outcome::NotLoaded, std::string(5000, 'r')));
  SendNews parsed;
  qsizetype used = 0;
  ASSERT_EQ(ParseSendNews(bytes, parsed, used), HandOffParse::Done);
  EXPECT_EQ(parsed.reason.size(), static_cast<std::size_t>(SendNews::kMaxReasonBytes));
}

TEST(SendNewsWire, WhatNoRunningCopySaysIsGarbage) {
  const auto numbers = [](quint32 sent, quint32 total) {
    char bytes[8];
    qToBigEndian(sent, bytes);
    qToBigEndian(total, bytes + 4);
    return QByteArray("B") + QByteArray(bytes, 8);
  };
  const auto reason = [](char outcome, quint16 length) {
    char bytes[2];
    qToBigEndian(length, bytes);
    return QByteArray("E") + outcome + QByteArray(bytes, 2);
  };
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"an unknown kind", "X"},
      {"the hand-off's ack again", HandOffAck()},
      {"more blocks sent than there are", numbers(12, 11)},
      {"a block count past the bound", numbers(1, SendNews::kMaxBlocks + 1)},
      {"an unknown outcome", reason('z', 0)},
      {"a reason past the bound, alone", reason('s', SendNews::kMaxReasonBytes + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendNews parsed;
    qsizetype used = 0;
    EXPECT_EQ(ParseSendNews(c.bytes, parsed, used), HandOffParse::Garbage);
  }
}

// The new kind of request is a request like the others, with a path; an older copy's parser
// refused every kind it did not know (the hand-off's own tests), so it cannot take this one.
TEST(SendNewsWire, ASendIsAHandOffWithAPath) {
#ifdef _WIN32
  const std::string path = "C:\\roms\\game.rom";
#else
  const std::string path = "/roms/game.rom";
#endif
  const HandOff send{HandOff::Kind::OpenAndReport, path};
  const QByteArray bytes = EncodeHandOff(send);
  EXPECT_EQ(bytes.at(5), 'R');
  HandOff parsed;
  ASSERT_EQ(ParseHandOff(bytes, parsed), HandOffParse::Done);
  EXPECT_EQ(parsed, send);
  HandOff empty;
  EXPECT_EQ(ParseHandOff(EncodeHandOff({HandOff::Kind::OpenAndReport, ""}), empty),
            HandOffParse::Garbage);
}

// --- The queue
// ------------------------------------------------------------------------------------

class SendQueueTest : public ::testing::Test {
 protected:
  SendQueueTest()
      : m_queue([this](const std::string& path) {
          m_loaded.push_back(path);
          return ++m_lastLoad;
        }) {}

  SendQueue::Ticket Add(const std::string& path) {
    return m_queue.Add(path, [this, path](const SendNews& news) { m_heard[path].push_back(news); });
  }

  // The link's way through a whole transfer of the image in place.
  void Transfer(LoadId id, std::int32_t blocks, bool whole) {
    m_queue.TransferStepped(TransferStep::HandshakeStarted, 0, blocks);
    for (std::int32_t block = 1; block < blocks; ++block) {
      m_queue.TransferStepped(TransferStep::BlockSent, block, blocks);
    }
    if (!whole) {
      m_queue.TransferBrokenOff();
      return;
    }
    m_queue.TransferStepped(TransferStep::Finished, blocks, blocks);
    m_queue.LoadReached(id, LoadStage::Sent);
  }

  const SendNews& Last(const std::string& path) { return m_heard[path].back(); }

  std::vector<std::string> m_loaded;
  LoadId m_lastLoad = 100;
  std::map<std::string, std::vector<SendNews>> m_heard;
  SendQueue m_queue;
};

TEST_F(SendQueueTest, EachSendIsLoadedOnlyOnceTheOneBeforeHasItsOutcome) {
  Add("/a.rom");
  Add("/b.rom");
  EXPECT_EQ(m_loaded, std::vector<std::string>{"/a.rom"});
  m_queue.LoadReached(101, LoadStage::InPlace);
  EXPECT_TRUE(m_heard["/b.rom"].empty());
  Transfer(101, 3, true);
  EXPECT_EQ(Last("/a.rom"), Ended(Outcome::Sent));
  // In place, the handshake's count, two blocks, the last, and the outcome.
  ASSERT_EQ(m_heard["/a.rom"].size(), 6u);
  EXPECT_EQ(m_heard["/a.rom"][0], SendNews{});
  EXPECT_EQ(m_heard["/a.rom"][1], Blocks(0, 3));
  EXPECT_EQ(m_heard["/a.rom"][4], Blocks(3, 3));
  EXPECT_EQ(m_loaded, (std::vector<std::string>{"/a.rom", "/b.rom"}));
  m_queue.LoadReached(102, LoadStage::InPlace);
  Transfer(102, 2, true);
  EXPECT_EQ(Last("/b.rom"), Ended(Outcome::Sent));
  EXPECT_TRUE(m_queue.Idle());
}

TEST_F(SendQueueTest, EachStageEndsItsOwnSendOnly) {
  const struct {
    const char* what;
    std::vector<LoadStage> stages;
    bool transferBrokenOff;
    Outcome outcome;
  } cases[] = {
      {"refused", {LoadStage::NotLoaded}, false, Outcome::NotLoaded},
      {"superseded while read", {LoadStage::Superseded}, false, Outcome::Replaced},
      {"waiting, then superseded",
       {LoadStage::Waiting, LoadStage::Superseded},
       false,
       Outcome::Replaced},
      {"replaced in place", {LoadStage::InPlace, LoadStage::Replaced}, false, Outcome::Replaced},
      {"broken off", {LoadStage::InPlace}, true, Outcome::BrokenOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_heard.clear();
    const LoadId id = m_lastLoad + 1;
    Add("/a.rom");
    Add("/b.rom");
    // Another load's stages and another image's transfer are not this send's.
    m_queue.LoadReached(id - 1, LoadStage::Sent);
    m_queue.TransferBrokenOff();
    for (const LoadStage stage : c.stages) m_queue.LoadReached(id, stage);
    if (c.transferBrokenOff) Transfer(id, 4, false);
    EXPECT_EQ(Last("/a.rom").outcome, c.outcome);
    EXPECT_EQ(Last("/a.rom").kind, SendNews::Kind::Outcome);
    EXPECT_TRUE(m_heard["/b.rom"].empty());
    // The next is loaded, and a stage of the one ended says nothing to it.
    EXPECT_EQ(m_loaded.back(), "/b.rom");
    m_queue.LoadReached(id, LoadStage::Sent);
    EXPECT_TRUE(m_heard["/b.rom"].empty());
    m_queue.LoadReached(id + 1, LoadStage::NotLoaded);
    EXPECT_TRUE(m_queue.Idle());
  }
}

TEST_F(SendQueueTest, ATransferBeforeItsImageIsInPlaceIsNotItsOwn) {
  Add("/a.rom");
  m_queue.LoadReached(101, LoadStage::Waiting);
  // The image before it goes out, and breaks off: the send waits on.
  m_queue.TransferStepped(TransferStep::HandshakeStarted, 0, 5);
  m_queue.TransferStepped(TransferStep::BlockSent, 2, 5);
  m_queue.TransferBrokenOff();
  EXPECT_TRUE(m_heard["/a.rom"].empty());
  m_queue.LoadReached(101, LoadStage::InPlace);
  // In place but no transfer begun: a break-off then is no transfer of its.
  m_queue.TransferBrokenOff();
  EXPECT_EQ(m_heard["/a.rom"].size(), 1u);
  Transfer(101, 2, true);
  EXPECT_EQ(Last("/a.rom"), Ended(Outcome::Sent));
}

TEST_F(SendQueueTest, ASenderThatLeavesGivesTheNextItsTurn) {
  const SendQueue::Ticket a = Add("/a.rom");
  const SendQueue::Ticket b = Add("/b.rom");
  Add("/c.rom");
  m_queue.Withdraw(b);  // waiting: it just goes
  EXPECT_EQ(m_loaded.size(), 1u);
  m_queue.Withdraw(a);  // under way: the next goes ahead
  EXPECT_EQ(m_loaded.back(), "/c.rom");
  m_queue.LoadReached(101, LoadStage::InPlace);
  EXPECT_TRUE(m_heard["/a.rom"].empty());
  EXPECT_TRUE(m_heard["/b.rom"].empty());
}

TEST_F(SendQueueTest, AFullQueueSaysBusyAtOnce) {
  for (std::size_t index = 0; index <= SendQueue::kMaxWaiting; ++index) {
    // Built in steps: GCC 12 warns wrongly of an overlap in "/" + std::string.
    std::string path("/");
    path += std::to_string(index);
    EXPECT_NE(Add(path), 0u);
  }
  EXPECT_EQ(Add("/late.rom"), 0u);
  ASSERT_EQ(m_heard["/late.rom"].size(), 1u);
  EXPECT_EQ(Last("/late.rom").outcome, Outcome::Busy);
  EXPECT_EQ(m_loaded.size(), 1u);
}

// A client that reads nothing while a long transfer goes holds the running copy's few bytes, not
// one message per block; once it reads it has the latest count and its outcome.
TEST_F(SendQueueTest, AClientThatDoesNotReadHoldsOnlyTheLatestCount) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
#ifdef _WIN32
  const QString name =
      QStringLiteral("korvex-lvs-test-") + QUuid::createUuid().toString(QUuid::Id128);
#else
  const QString name = dir.filePath(QStringLiteral("reply"));
#endif
  QLocalServer server;
  ASSERT_TRUE(server.listen(name));
  QLocalSocket client;
  client.setReadBufferSize(1);  // reads only what it is asked for: nothing
  client.connectToServer(name);
  ASSERT_TRUE(client.waitForConnected(10000));
  ASSERT_TRUE(server.waitForNewConnection(10000));
  QObject parent;
  auto* reply = new SendReply(server.nextPendingConnection(), m_queue, "/a.rom", &parent);
  QLocalSocket* socket = reply->findChild<QLocalSocket*>();
  ASSERT_NE(socket, nullptr);
  m_queue.LoadReached(101, LoadStage::InPlace);
  // Far more than the system's buffer between the two ends takes, with time for it to fill.
  constexpr std::int32_t kSteps = 300000;
  qint64 mostUnwritten = 0;
  for (std::int32_t step = 0; step < kSteps; ++step) {
    m_queue.TransferStepped(TransferStep::BlockSent, step % 60000, 60000);
    if (step % 1000 == 0) QCoreApplication::processEvents();
    mostUnwritten = std::max(mostUnwritten, socket->bytesToWrite());
  }
  EXPECT_LE(mostUnwritten, SendReply::kUnwrittenAtMost + 9);
  m_queue.TransferStepped(TransferStep::BlockSent, 59999, 60000);
  m_queue.LoadReached(101, LoadStage::Sent);
  client.setReadBufferSize(0);
  QByteArray heard;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        heard += client.readAll();
        return client.state() == QLocalSocket::UnconnectedState;
      },
      10000));
  heard += client.readAll();
  std::vector<SendNews> news;
  for (qsizetype used = 0; !heard.isEmpty(); heard.remove(0, used)) {
    SendNews one;
    ASSERT_EQ(ParseSendNews(heard, one, used), HandOffParse::Done);
    news.push_back(one);
  }
  ASSERT_GE(news.size(), 3u);
  EXPECT_LT(news.size(), static_cast<std::size_t>(kSteps) / 10);
  EXPECT_EQ(news.front(), SendNews{});
  EXPECT_EQ(news[news.size() - 2], Blocks(59999, 60000));
  EXPECT_EQ(news.back(), Ended(Outcome::Sent));
}

// --- The progress line ---------------------------------------------------------------------------

TEST(SendProgressTest, OnATerminalOneLineIsRewrittenForEachBlock) {
  SendProgress progress(true);
  EXPECT_EQ(progress.End(), QString());
  EXPECT_EQ(progress.Blocks(0, 191), QStringLiteral("\rblock 0 of 191   "));
  EXPECT_EQ(progress.Blocks(7, 191), QStringLiteral("\rblock 7 of 191   "));
  EXPECT_EQ(progress.Blocks(7, 191), QString());  // nothing new
  EXPECT_EQ(progress.End(), QStringLiteral("\n"));
  EXPECT_EQ(progress.End(), QString());
}

TEST(SendProgressTest, IntoAPipeALinePerTenth) {
  SendProgress progress(false);
  QStringList lines;
  for (std::int32_t sent = 0; sent <= 191; ++sent) {
    const QString text = progress.Blocks(sent, 191);
    if (!text.isEmpty()) lines << text;
  }
  ASSERT_EQ(lines.size(), 11);
  EXPECT_EQ(lines.front(), QStringLiteral("block 0 of 191\n"));
  EXPECT_EQ(lines[1], QStringLiteral("block 20 of 191\n"));
  EXPECT_EQ(lines.back(), QStringLiteral("block 191 of 191\n"));
  EXPECT_EQ(progress.End(), QString());
  // A transfer begun again counts its tenths afresh.
  EXPECT_EQ(progress.Blocks(0, 191), QStringLiteral("block 0 of 191\n"));
  // A small image has fewer blocks than tenths: a line for each that starts a tenth.
  SendProgress small(false);
  int shown = 0;
  for (std::int32_t sent = 0; sent <= 3; ++sent) shown += small.Blocks(sent, 3).isEmpty() ? 0 : 1;
  EXPECT_EQ(shown, 4);
}

}  // namespace
