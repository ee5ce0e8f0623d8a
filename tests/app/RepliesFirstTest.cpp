// The window is woken only after the reply it follows: on the link thread, each trigger's sends
// reach the system before anything of that trigger is told to the window. The order is taken
// where it happens, in one record on the link thread: the trigger's receive and every send as the
// wire's tap sees them (right after the system call), and every call the window gets.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControllerState.h"
#include "LinkEvents.h"
#include "LinkRoot.h"
#include "LinkThread.h"
#include "LinksTestClient.h"
#include "WireTap.h"

namespace {

constexpr int kWaitMs = 10000;  // only a hang gets this far

struct Step {
  enum class Kind { Trigger, Sent, Told } kind;
  std::optional<TransferStep> transferStep;  // Told: a transfer step, if it was one
};

class OrderRecord final : public LinkEvents, public WireTap {
 public:
  // The window's side.
  void AppendLog(const QString&, LogStyle) override { Told(); }
  void SetPortTicked(std::uint8_t, bool) override { Told(); }
  void SetStatusText(std::string_view) override { Told(); }
  void ShowTransferStep(TransferStep step, std::int32_t, std::int32_t) override { Told(step); }
  void ClearDialogFileName() override { Told(); }
  void LoadDone() override { Told(); }
  void LoadReached(LoadId, LoadStage stage) override {
    Told();
    const std::lock_guard lock(m_lock);
    if (stage == LoadStage::InPlace) m_inPlace = true;
  }
  void TransferBrokenOff() override { Told(); }
  void Note(const QString&) override { Told(); }
  void ShowError(const QString&, std::int64_t) override { Told(); }

  // The wire's side.
  void Connected(const Client&) override {}
  void Disconnected(const Client&, TraceEnd) override {}
  void Refused(std::uint8_t) override {}
  void Received(const Client& client, std::span<const std::uint8_t>) override {
    if (client.port == 5 && client.link) Add({Step::Kind::Trigger, {}});
  }
  void ReceivedCount(const Client&, std::size_t) override {}
  void Sent(const Client&, std::span<const std::uint8_t>) override { Add({Step::Kind::Sent, {}}); }

  std::vector<Step> Steps() {
    const std::lock_guard lock(m_lock);
    return m_steps;
  }
  bool InPlace() {
    const std::lock_guard lock(m_lock);
    return m_inPlace;
  }
  bool Finished() {
    const std::lock_guard lock(m_lock);
    return m_finished;
  }

 private:
  void Told(std::optional<TransferStep> step = {}) { Add({Step::Kind::Told, step}); }
  void Add(Step step) {
    const std::lock_guard lock(m_lock);
    m_steps.push_back(step);
    if (step.transferStep == TransferStep::Finished) m_finished = true;
  }

  std::mutex m_lock;
  std::vector<Step> m_steps;
  bool m_inPlace = false;   // under m_lock
  bool m_finished = false;  // under m_lock
};

bool WaitUntil(const std::function<bool()>& done) { return PumpUntil(done, kWaitMs); }

// A two-block image sent whole, trigger by trigger: every trigger whose handling told the window
// anything (the first, each block's last data frame, the last) had all its sends made first.
TEST(RepliesFirstTest, EachTriggersSendsComeBeforeWhatTheWindowIsToldOfIt) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString path = folder.filePath(QStringLiteral("two-blocks.rom"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray image(512, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    ASSERT_EQ(file.write(image), image.size());
  }

  auto stateOwner = std::make_unique<ControllerState>();
  OrderRecord record;
  LinkThread link;
  std::unique_ptr<LinkRoot> side;
  ListenPlace place;
  place.tcpPorts = {0, 0, 0};
  std::array<std::uint16_t, 3> ports{};
  link.Call([&] {
    link.Loop().SetTap(&record);
    side = std::make_unique<LinkRoot>(link.Loop(), *stateOwner, record, place);
    side->FormCreate();
    side->Load(LoadRequest{1, LoadSource::Named, path.toStdString()});
    for (std::size_t i = 0; i < ports.size(); ++i) ports[i] = side->Listener(i).port;
  });
  ASSERT_TRUE(WaitUntil([&] { return record.InPlace(); }));

  LinksTestClient port5(ports[0]);
  LinksTestClient port6(ports[1]);
  LinksTestClient port7(ports[2]);
  ASSERT_TRUE(port5.WaitForBytes(9));  // the initialisation
  ASSERT_TRUE(port7.WaitForBytes(2));
  // Every trigger brings a strobe pair on port 5 at least; the next goes once it has come.
  constexpr int kTriggersAtMost = 4 + 2 * 9 * 39 + 8;
  int triggers = 0;
  while (!record.Finished() && triggers < kTriggersAtMost) {
    const qsizetype before = port5.Received().size();
    port5.Write(Bytes({0x00}));
    ++triggers;
    ASSERT_TRUE(port5.WaitForBytes(before + 2)) << "trigger " << triggers;
  }
  ASSERT_TRUE(WaitUntil([&] { return record.Finished(); }));

  link.Call([&] {
    side.reset();
    link.Loop().SetTap(nullptr);
  });

  const std::vector<Step> steps = record.Steps();
  bool inTrigger = false;
  bool sentInTrigger = false;
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t firstTold = kNone;  // the step that first told the window of this trigger
  int triggersSeen = 0;
  std::vector<TransferStep> toldAfterReplies;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    switch (steps[i].kind) {
      case Step::Kind::Trigger:
        inTrigger = true;
        sentInTrigger = false;
        firstTold = kNone;
        ++triggersSeen;
        break;
      case Step::Kind::Sent:
        ASSERT_FALSE(inTrigger && firstTold != kNone)
            << "a send of trigger " << triggersSeen << " (step " << i
            << ") came after the window was told (step " << firstTold << ")";
        sentInTrigger = true;
        break;
      case Step::Kind::Told:
        if (!inTrigger) break;  // the load and the connects: no trigger's reply
        if (firstTold == kNone) firstTold = i;
        EXPECT_TRUE(sentInTrigger) << "trigger " << triggersSeen << " told before any reply";
        if (steps[i].transferStep) toldAfterReplies.push_back(*steps[i].transferStep);
        break;
    }
  }
  EXPECT_EQ(triggersSeen, triggers);
  // The kinds of trigger that tell the window: the handshake's start, each block, the end.
  EXPECT_EQ(toldAfterReplies,
            (std::vector<TransferStep>{TransferStep::HandshakeStarted, TransferStep::BlockSent,
                                       TransferStep::BlockSent, TransferStep::Finished}));
}

}  // namespace
