#include "LoaderWire.h"

#include <poll.h>

#include <chrono>
#include <cstdio>

namespace bench {

namespace {

constexpr int kStrayWatchMs = 50;

std::string hex(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

}  // namespace

void expectByte(const char* port, std::int64_t position, std::uint8_t got, std::uint8_t want) {
  if (got != want) {
    fail(std::string(port) + " byte " + std::to_string(position) + ": came " + hex(got) +
         ", expected " + hex(want));
  }
}

void checkPort5(const std::vector<std::uint8_t>& bytes, std::int64_t expectedTotal) {
  if (static_cast<std::int64_t>(bytes.size()) != expectedTotal) {
    fail("port 5: " + std::to_string(bytes.size()) + " bytes after the init sequence, expected " +
         std::to_string(expectedTotal));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    expectByte("port 5", static_cast<std::int64_t>(i), bytes[i], kStrobePair[(i + 1) % 2]);
  }
}

void checkPort6(const std::vector<std::uint8_t>& bytes, std::int32_t blockTotal,
                const std::vector<std::uint8_t>& image) {
  const std::int64_t frames = std::int64_t{kFramesPerBlock} * blockTotal;
  const std::int64_t expectedTotal = 1 + frames * kFrameSize;
  if (static_cast<std::int64_t>(bytes.size()) != expectedTotal) {
    fail("port 6: " + std::to_string(bytes.size()) + " bytes after the init sequence, expected " +
         std::to_string(expectedTotal));
  }
  expectByte("port 6", 0, bytes[0], kFirstReplyPort6);
  std::vector<std::uint8_t> rebuilt(static_cast<std::size_t>(blockTotal) * kBlockSize);
  std::uint8_t headerSum = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t at = 1 + f * kFrameSize;
    const std::uint8_t* frame = bytes.data() + at;
    auto expectAt = [&](std::int32_t offset, std::uint8_t want) {
      expectByte("port 6", at + offset, frame[offset], want);
    };
    for (std::int32_t i = 0; i < 3; ++i) expectAt(i, 0x00);
    expectAt(3, kFrameSync);
    std::uint8_t sum = 0;
    for (std::int32_t i = 4; i < kFrameSize - 1; ++i)
      sum = static_cast<std::uint8_t>(sum + frame[i]);
    expectAt(kFrameSize - 1, sum);
    const auto block = static_cast<std::int32_t>(f / kFramesPerBlock);
    const auto inBlock = static_cast<std::int32_t>(f % kFramesPerBlock);
    if (inBlock == 0) {
      for (std::int32_t i = 4; i < 35; ++i) expectAt(i, 0x00);
      expectAt(35, 0x01);
      expectAt(36, static_cast<std::uint8_t>(blockTotal));
      expectAt(37, static_cast<std::uint8_t>(blockTotal - block));
      headerSum = frame[kFrameSize - 1];
      continue;
    }
    const std::int32_t n = inBlock - 1;
    expectAt(4, static_cast<std::uint8_t>(kSubBlockMarker + n));
    expectAt(5, headerSum);
    std::copy(frame + kDataOffsetInFrame, frame + kDataOffsetInFrame + kDataBytesPerFrame,
              rebuilt.begin() + block * kBlockSize + n * kDataBytesPerFrame);
  }
  const auto mismatch = std::mismatch(image.begin(), image.end(), rebuilt.begin());
  if (mismatch.first != image.end()) {
    fail("the rebuilt image differs from the file at byte " +
         std::to_string(mismatch.first - image.begin()));
  }
}

void watchForStrays(Ports& ports) {
  std::array<pollfd, 3> fds{
      {{ports.p5.fd(), POLLIN, 0}, {ports.p6.fd(), POLLIN, 0}, {ports.p7.fd(), POLLIN, 0}}};
  if (::poll(fds.data(), fds.size(), kStrayWatchMs) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) fail("port " + std::to_string(5 + i) + ": bytes after the end");
    }
  }
}

void runLockStep(Ports& ports, const Expectations& expected, std::int32_t from, std::int32_t to,
                 std::vector<std::int64_t>& replyNanos) {
  const std::uint8_t zero = 0;
  for (std::int32_t t = from; t < to; ++t) {
    const Answer& answer = expected.perTrigger[static_cast<std::size_t>(t)];
    const auto sentAt = Clock::now();
    ports.p5.send(&zero, 1);
    // Port 6 first: an answer written port 5 first then wakes the driver once. The kernel holds
    // whichever port's bytes come first, so the order is right for any responder.
    if (answer.port6 > 0) ports.p6.receiveExactly(answer.port6);
    ports.p5.receiveExactly(answer.port5);
    replyNanos.push_back(std::chrono::nanoseconds(Clock::now() - sentAt).count());
  }
}

void runPipelined(Ports& ports, const Expectations& expected, std::int32_t from, std::int32_t to,
                  std::int32_t window) {
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(window), 0);
  std::int32_t sent = from;
  std::int32_t answered = from;
  while (answered < to) {
    if (sent < to && sent - answered < window) {
      const std::int32_t chunk = std::min(window - (sent - answered), to - sent);
      ports.p5.send(zeros.data(), static_cast<std::size_t>(chunk));
      sent += chunk;
    }
    std::array<pollfd, 2> fds{{{ports.p5.fd(), POLLIN, 0}, {ports.p6.fd(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), kTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) fail("no answer in time after " + std::to_string(answered) + " triggers");
    if ((fds[0].revents != 0 && !ports.p5.receiveAvailable()) ||
        (fds[1].revents != 0 && !ports.p6.receiveAvailable())) {
      fail("closed by the responder after " + std::to_string(answered) + " triggers");
    }
    while (answered < sent &&
           expected.upTo5[static_cast<std::size_t>(answered)] <= ports.p5.count() &&
           expected.upTo6[static_cast<std::size_t>(answered)] <= ports.p6.count()) {
      ++answered;
    }
  }
}

}  // namespace bench
