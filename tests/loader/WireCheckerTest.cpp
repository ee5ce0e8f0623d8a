// The checker on its own: streams fed as a lock-step loader would receive them, no sockets.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "ControllerScript.h"
#include "WireChecker.h"

namespace {

std::vector<std::uint8_t> randomImage(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> image(size);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

struct Corruption {
  int port = 0;
  std::int32_t position = -1;  // after the init sequence
  std::uint8_t mask = 0;
};

// Feeds the init sequence and then one trigger at a time with its whole answer, as lock-step does.
class Feeder {
 public:
  explicit Feeder(std::vector<std::uint8_t> image, Corruption corruption = {})
      : m_script(std::move(image)), m_corruption(corruption) {}

  void init() {
    const auto init = ControllerScript::initSequence();
    for (int port = 5; port <= 7; ++port) m_checker.receive(port, init[port - 5]);
  }
  void trigger() {
    // The checker must know of the trigger before its answer arrives, since bytes that no noted
    // trigger accounts for are a desync.
    m_checker.noteTriggersSent(1);
    ControllerAnswer answer = m_script.trigger();
    deliver(5, answer.port5);
    deliver(6, answer.port6);
  }
  // Until the checker calls it complete, or a bound well past any transfer.
  void transfer() {
    init();
    // The largest image tested, 48895 bytes, makes 191 blocks and needs 4 + 351 x 191 = 67045
    // triggers, so the bound only stops a checker that never finishes.
    for (int count = 0; count < 70000 && !m_checker.complete() && !m_checker.desynced(); ++count) {
      trigger();
    }
  }
  WireChecker& checker() { return m_checker; }

 private:
  void deliver(int port, std::vector<std::uint8_t>& bytes) {
    if (m_corruption.port == port) {
      // received() counts from the end of the init sequence, as the position does, so the
      // difference is an index into this answer. On port 6, position 45 with 40 bytes received
      // gives index 5 of the first data frame. In later answers the index is negative, so the flip
      // happens once.
      const std::int32_t at = m_corruption.position - m_checker.received(port);
      if (at >= 0 && at < static_cast<std::int32_t>(bytes.size())) bytes[at] ^= m_corruption.mask;
    }
    m_checker.receive(port, bytes);
  }

  ControllerScript m_script;
  Corruption m_corruption;
  WireChecker m_checker;
};

// Builds a 39-byte header frame: three bytes of lead-in, the sync byte, zeros, then the lowest
// block number, the block total, the block's own number and the checksum of bytes 4 to 37. The
// caller works out the sum by hand, so it stays independent of the script: for header(2, 2, 5) it
// is 1 + 2 + 2 = 5.
std::vector<std::uint8_t> header(std::uint8_t total, std::uint8_t number, std::uint8_t sum) {
  std::vector<std::uint8_t> frame(39, 0);
  frame[3] = 0xE6;
  frame[35] = 1;
  frame[36] = total;
  frame[37] = number;
  frame[38] = sum;
  return frame;
}

}  // namespace

// The worked two-block transfer: totals, cadence and the image, byte for byte.
TEST(WireCheckerTransfer, WorkedTwoBlockTransfer) {
  const auto image = randomImage(300);
  Feeder feeder(image);
  feeder.transfer();
  WireChecker& checker = feeder.checker();

  ASSERT_TRUE(checker.complete());
  // The message is built only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(checker.failures().empty()) << checker.failures().front().text;
  EXPECT_EQ(checker.blockTotal(), 2);
  // Trigger 4 brings the first frame, and each of the 18 frames takes 39 triggers to run its
  // course: 4 + 18 x 39 = 706.
  EXPECT_EQ(checker.triggersSent(), 706);
  EXPECT_EQ(checker.completionTrigger(), 706);
  EXPECT_EQ(checker.received(6), 703);
  // The first three triggers bring 7 bytes. Each frame then accounts for 156: 39 strobe pairs that
  // come with it and one pair for each of the next 39 triggers, so 7 + 18 x 156 = 2815.
  EXPECT_EQ(checker.received(5), 2815);
  EXPECT_EQ(checker.received(7), 0);
  ASSERT_EQ(checker.frameTriggers().size(), 18u);
  for (std::size_t frame = 0; frame < 18; ++frame) {
    // The last frame is due at trigger 4 + 39 x 17 = 667, and 39 more lead to completion at 706.
    EXPECT_EQ(checker.frameTriggers()[frame], 4 + 39 * static_cast<std::int32_t>(frame)) << frame;
  }
  ASSERT_EQ(checker.image().size(), 512u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), checker.image().begin()));
  EXPECT_TRUE(std::all_of(checker.image().begin() + 300, checker.image().end(),
                          [](std::uint8_t byte) { return byte == 0; }));
}

// Whole transfers of the sizes that matter, from an empty image to the largest.
TEST(WireCheckerTransfer, SizesFromEmptyToLargest) {
  for (const std::size_t size : {0u, 1u, 256u, 257u, 48895u}) {
    SCOPED_TRACE(size);
    const auto image = randomImage(size, static_cast<unsigned>(size));
    Feeder feeder(image);
    feeder.transfer();
    WireChecker& checker = feeder.checker();
    // An empty image still takes one block on the wire although its header gives a total of 0,
    // hence the floor of 1 here and the plain rounding up for blockTotal() below.
    const std::int32_t blocks =
        std::max<std::int32_t>(1, static_cast<std::int32_t>((size + 255) / 256));
    ASSERT_TRUE(checker.complete());
    EXPECT_EQ(checker.failureCount(), 0);
    EXPECT_EQ(checker.blockTotal(), static_cast<std::int32_t>((size + 255) / 256));
    EXPECT_EQ(checker.triggersSent(), 4 + 351 * blocks);
    EXPECT_EQ(checker.received(6), 1 + 351 * blocks);
    EXPECT_EQ(checker.received(5), 7 + 1404 * blocks);
    ASSERT_EQ(checker.image().size(), static_cast<std::size_t>(256 * blocks));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), checker.image().begin()));
  }
}

// The first replies as written out byte for byte, independently of the test script.
TEST(WireCheckerTransfer, AcceptsTheLiteralFirstReplies) {
  WireChecker checker;
  const std::vector<std::uint8_t> init5{0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x4F};
  checker.receive(5, init5);
  checker.receive(6, std::vector<std::uint8_t>{0x00});
  EXPECT_FALSE(checker.initComplete());
  checker.receive(7, std::vector<std::uint8_t>{0x00, 0x00});
  EXPECT_TRUE(checker.initComplete());
  EXPECT_EQ(checker.sendableTriggers(), 4);

  checker.noteTriggersSent(1);
  checker.receive(5, std::vector<std::uint8_t>{0x70, 0x60, 0x70});
  checker.receive(6, std::vector<std::uint8_t>{0x55});
  EXPECT_TRUE(checker.answered(1));
  checker.noteTriggersSent(2);
  checker.receive(5, std::vector<std::uint8_t>{0x60, 0x70, 0x60, 0x70});
  EXPECT_TRUE(checker.answered(3));
  checker.noteTriggersSent(1);
  // Trigger 4 is owed the header on port 6 and 39 strobe pairs on port 5, so it must not count as
  // answered while neither has come.
  EXPECT_FALSE(checker.answered(4));
  checker.receive(6, header(2, 2, 5));
  std::vector<std::uint8_t> pairs;
  for (int pair = 0; pair < 39; ++pair) pairs.insert(pairs.end(), {0x60, 0x70});
  checker.receive(5, pairs);
  EXPECT_TRUE(checker.answered(4));
  EXPECT_EQ(checker.blockTotal(), 2);
  // The total in the header is enough to work out the end, 4 + 2 x 351, long before the data
  // frames arrive.
  EXPECT_EQ(checker.completionTrigger(), 706);
  EXPECT_EQ(checker.failureCount(), 0);
}

// An empty image still sends one block: header 01 00 00 01 and eight data frames.
TEST(WireCheckerTransfer, EmptyImageSendsOneBlockNumberedZero) {
  WireChecker checker;
  const auto init = ControllerScript::initSequence();
  for (int port = 5; port <= 7; ++port) checker.receive(port, init[port - 5]);
  // Port 5 is fed nothing more in this test. Bytes still to come are no failure, and the header on
  // port 6 alone settles the completion trigger, 4 + 351 = 355.
  checker.noteTriggersSent(4);
  checker.receive(6, std::vector<std::uint8_t>{0x55});
  checker.receive(6, header(0, 0, 1));
  EXPECT_EQ(checker.blockTotal(), 0);
  EXPECT_EQ(checker.blocksOnWire(), 1);
  EXPECT_EQ(checker.completionTrigger(), 355);
  EXPECT_EQ(checker.failureCount(), 0);
  EXPECT_EQ(checker.image().size(), 256u);
}

struct CorruptionCase {
  const char* name;
  int port;
  // Where the byte is flipped, which is not always where the failure is reported: a flip at 50
  // shows up at byte 78.
  std::int32_t position;
  std::uint8_t mask;
  std::string message;  // the first failure, whole
  std::int32_t checksumFailures;
};

// One flipped byte anywhere: the first failure names the port, the position, what came and what
// was expected; the transfer's framing still holds.
TEST(WireCheckerTransfer, FlippedByteIsNamed) {
  // Image bytes are zero so the expected checksums are known: header sums 5 and 4, data 0x85 etc.
  // Before byte 36 of the first header the block total is not known yet.
  const std::vector<CorruptionCase> cases{
      {"handshake 0x55", 6, 0, 0x01,
       "port 6, byte 0 (the 0x55 of the first handshake reply): got 0x54, expected 0x55", 0},
      {"lead-in", 6, 2, 0x10,
       "port 6, byte 2 (block 1, header, offset 1: lead-in): got 0x10, expected 0x00", 0},
      {"sync", 6, 4, 0x01,
       "port 6, byte 4 (block 1, header, offset 3: sync byte): got 0xE7, expected 0xE6", 0},
      {"zero fill", 6, 20, 0x04,
       "port 6, byte 20 (block 1, header, offset 19: zero fill): got 0x04, expected 0x00", 1},
      {"lowest block", 6, 36, 0x02,
       "port 6, byte 36 (block 1, header, offset 35: lowest block number): got 0x03, expected 0x01",
       1},
      {"block number", 6, 38, 0x01,
       "port 6, byte 38 (block 1 of 2, header, offset 37: block number): got 0x03, expected 0x02",
       1},
      {"header checksum", 6, 39, 0x80,
       "port 6, byte 39 (block 1 of 2, header, offset 38: checksum of bytes 4 to 37): got 0x85, "
       "expected 0x05",
       1},
      {"marker", 6, 44, 0x01,
       "port 6, byte 44 (block 1 of 2, data frame 0x80, offset 4: sub-block marker): got 0x81, "
       "expected 0x80",
       1},
      {"header sum in data", 6, 45, 0x01,
       "port 6, byte 45 (block 1 of 2, data frame 0x80, offset 5: header checksum): got 0x04, "
       "expected 0x05",
       1},
      {"image byte", 6, 50, 0x01,
       "port 6, byte 78 (block 1 of 2, data frame 0x80, offset 38: checksum of bytes 4 to 37): got "
       "0x85, expected 0x86",
       1},
      {"data checksum", 6, 78, 0x01,
       "port 6, byte 78 (block 1 of 2, data frame 0x80, offset 38: checksum of bytes 4 to 37): got "
       "0x84, expected 0x85",
       1},
      {"second header total", 6, 1 + 9 * 39 + 36, 0x01,
       "port 6, byte 388 (block 2 of 2, header, offset 36: block total): got 0x03, expected 0x02",
       1},
      {"second block data", 6, 1 + 17 * 39 + 4, 0x02,
       "port 6, byte 668 (block 2 of 2, data frame 0x87, offset 4: sub-block marker): got 0x85, "
       "expected 0x87",
       1},
      {"lone 0x70", 5, 0, 0x10,
       "port 5, byte 0 (the lone 0x70 of the first handshake reply): got 0x60, expected 0x70", 0},
      {"pair", 5, 5, 0x01, "port 5, byte 5 (strobe pair 3, first byte): got 0x61, expected 0x60",
       0},
      {"pair turned init byte", 5, 7, 0x3F,
       "port 5, byte 7 (strobe pair 4, first byte): got 0x5F, expected 0x60; the init sequence "
       "again? "
       "(a new image opened or a client reconnected)",
       0},
      {"last pair", 5, 2814, 0x70,
       "port 5, byte 2814 (strobe pair 1407, second byte): got 0x00, expected 0x70", 0},
  };
  // The checker cannot know the right value of an image byte, so the flip at byte 50 shows only
  // when the frame sums to 0x80 + 0x05 + 0x01 = 0x86 against the 0x85 received. Flips in a frame's
  // first four bytes lie outside the summed range and leave the checksum count at 0, as do those
  // in the handshake byte and on port 5.
  for (const CorruptionCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The 512 zero bytes fill two blocks, which are numbered downwards on the wire: block 1's
    // header sums to 1 + 2 + 2 = 5 and block 2's to 1 + 2 + 1 = 4.
    Feeder feeder(std::vector<std::uint8_t>(512, 0), {test.port, test.position, test.mask});
    feeder.transfer();
    WireChecker& checker = feeder.checker();
    ASSERT_FALSE(checker.failures().empty());
    // Only the first failure is compared, as one flip can cause a second: a wrong header field is
    // named itself and then breaks the frame's checksum.
    EXPECT_EQ(checker.failures().front().text, test.message);
    EXPECT_EQ(checker.failures().front().port, test.port);
    EXPECT_EQ(checker.checksumFailures(), test.checksumFailures);
    EXPECT_FALSE(checker.desynced());
    EXPECT_TRUE(checker.complete());
  }
}

TEST(WireCheckerTransfer, FlippedImageByteShowsInTheRebuiltImage) {
  const auto image = randomImage(512);
  // The handshake byte, the header frame and the six bytes before the image data make 46, so image
  // byte 5 travels at position 51.
  Feeder feeder(image, {6, 1 + 39 + 6 + 5, 0x40});  // image byte 5
  feeder.transfer();
  auto rebuilt = feeder.checker().image();
  // The checker keeps the byte it received and does not repair it. Putting this one byte back must
  // then give the sent image, which shows that nothing else changed.
  EXPECT_EQ(rebuilt[5], image[5] ^ 0x40);
  rebuilt[5] = image[5];
  EXPECT_EQ(rebuilt, image);
  EXPECT_EQ(feeder.checker().checksumFailures(), 1);
}

// With the file's size known, the rest of its last block must be zero: bytes of an earlier image
// there are named one by one; without the size nothing can tell them from the file's own.
TEST(WireCheckerTransfer, PaddingAfterTheFileMustBeZero) {
  struct Case {
    const char* name;
    std::uint8_t fill;       // the last block's bytes after the file's 10
    std::int32_t sizeGiven;  // -1: not given
    std::int32_t failures;
    std::string first;
  };
  // A size of 10 leaves 256 - 10 = 246 bytes of padding, each a failure of its own when it holds
  // 0xAA. A size of 256 leaves no padding, so the same bytes pass.
  const Case cases[] = {
      {"earlier bytes, size given", 0xAA, 10, 246,
       "port 6, byte 56 (block 1 of 1, data frame 0x80, offset 16: image byte 10, padding after "
       "the file's 10 bytes): got 0xAA, expected 0x00"},
      {"earlier bytes, size not given", 0xAA, -1, 0, ""},
      {"zero padding, size given", 0x00, 10, 0, ""},
      {"a whole block, size given", 0xAA, 256, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> sent = randomImage(10);
    sent.resize(256, c.fill);
    Feeder feeder(sent);
    if (c.sizeGiven >= 0) feeder.checker().expectFileSize(c.sizeGiven);
    feeder.transfer();
    const WireChecker& checker = feeder.checker();
    EXPECT_TRUE(checker.complete());
    EXPECT_FALSE(checker.desynced());
    // The checksums cover the bytes as sent, leftovers included, so they match; only the given
    // size can show that the padding is wrong.
    EXPECT_EQ(checker.checksumFailures(), 0);
    EXPECT_EQ(checker.failureCount(), c.failures);
    if (c.failures > 0) {
      ASSERT_FALSE(checker.failures().empty());
      EXPECT_EQ(checker.failures().front().text, c.first);
    }
  }
}

TEST(WireCheckerInit, WrongInitByteIsNamed) {
  struct Case {
    int port;
    std::int32_t index;
    std::string message;
  };
  const std::vector<Case> cases{
      {5, 0, "port 5, init byte 1 of 9: got 0x5E, expected 0x5F"},
      {5, 8, "port 5, init byte 9 of 9: got 0x4E, expected 0x4F"},
      {6, 0, "port 6, init byte 1 of 1: got 0x01, expected 0x00"},
      {7, 1, "port 7, init byte 2 of 2: got 0x01, expected 0x00"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    WireChecker checker;
    auto init = ControllerScript::initSequence();
    init[test.port - 5][test.index] ^= 0x01;
    for (int port = 5; port <= 7; ++port) checker.receive(port, init[port - 5]);
    // The init phase ends by the number of bytes and not by their values, so a wrong byte is
    // recorded without holding it up.
    EXPECT_TRUE(checker.initComplete());
    ASSERT_EQ(checker.failures().size(), 1u);
    EXPECT_EQ(checker.failures().front().text, test.message);
    // -1 marks a failure within the init sequence, as other positions count from the first byte
    // after it.
    EXPECT_EQ(checker.failures().front().position, -1);
  }
}

// A byte that no trigger asked for is a desync: named, and the streams are no longer trusted.
TEST(WireCheckerInit, StrayBytesDesynchronise) {
  struct Case {
    const char* name;
    int port;
    std::int32_t triggers;
    std::string message;
  };
  // Two triggers bring port 5 its 3 + 2 = 5 bytes, so the stray one is byte 5. After three
  // triggers port 6 has had only the handshake byte, since the first header comes with the fourth.
  // Port 7 is due nothing after its init bytes, which is why a byte there suggests a new init
  // sequence.
  const std::vector<Case> cases{
      {"port 7 after init", 7, 0,
       "port 7, byte 0: got 0x00, expected nothing (no trigger has been sent yet); the init "
       "sequence "
       "again? (a new image opened or a client reconnected)"},
      {"port 5 before any trigger", 5, 0,
       "port 5, byte 0: got 0x00, expected nothing (no trigger has been sent yet)"},
      {"port 6 after the handshake", 6, 3,
       "port 6, byte 1: got 0x00, expected nothing (the answers to the 3 triggers sent carry 1 "
       "byte)"},
      {"port 5 after two triggers", 5, 2,
       "port 5, byte 5: got 0x00, expected nothing (the answers to the 2 triggers sent carry 5 "
       "bytes)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Feeder feeder(std::vector<std::uint8_t>(100, 1));
    feeder.init();
    for (std::int32_t trigger = 0; trigger < test.triggers; ++trigger) feeder.trigger();
    WireChecker& checker = feeder.checker();
    // The streams must be in step up to here, so that the desync below comes from the stray byte
    // alone.
    EXPECT_FALSE(checker.desynced());
    checker.receive(test.port, std::vector<std::uint8_t>{0x00});
    EXPECT_TRUE(checker.desynced());
    ASSERT_EQ(checker.failures().size(), 1u);
    EXPECT_EQ(checker.failures().front().text, test.message);
    EXPECT_TRUE(checker.failures().front().desync);
  }
}

TEST(WireCheckerInit, TriggersWaitForTheFirstHeader) {
  WireChecker checker;
  // Only a header tells how many blocks follow, so no more than the four triggers that lead to it
  // may go out, and the completion trigger stays unknown at -1.
  EXPECT_EQ(checker.sendableTriggers(), 4);
  EXPECT_EQ(checker.completionTrigger(), -1);
  // Here expected() gives the bytes due on a port once that many triggers are answered: 3 after
  // the first, 7 after two more pairs, and 7 + 78 = 85 with the first header's strobe pairs.
  EXPECT_EQ(checker.expected(5, 1), 3);
  EXPECT_EQ(checker.expected(5, 3), 7);
  EXPECT_EQ(checker.expected(5, 4), 85);
  EXPECT_EQ(checker.expected(6, 4), 40);
  EXPECT_EQ(checker.expected(6, 43), 79);
  // The sum is 241: 7 for the first three triggers, 78 with the first frame, one pair for each of
  // triggers 5 to 43, and 78 with the second frame, which is due at trigger 43.
  EXPECT_EQ(checker.expected(5, 43), 7 + 78 + 2 * 39 + 78);
  EXPECT_EQ(checker.expected(7, 100), 0);
  EXPECT_FALSE(checker.complete());
}
