// libFuzzer target of the protocol core: random sequences of received bytes, loads, link
// initialisations and failing sends, with the record's invariants checked after every step and
// every frame checked as it goes out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string_view>

#include "ControllerState.h"
#include "LvsLink.h"
#include "PortSink.h"
#include "StatusView.h"

namespace {

// The largest size that load() is given; (48895 + 255) / 256 is 191, so BlockTotal fits in its
// byte.
constexpr std::int32_t kLargestFile = 48895;

// Aborts instead of throwing, because run() catches std::runtime_error and libFuzzer reports an
// abort as a crash.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Sums in unsigned and keeps the low eight bits, as the frame checksums do.
std::uint8_t bodySum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

// Checks every run as it is sent and throws where the input asks for a failing send.
class CheckingSink : public PortSink {
 public:
  explicit CheckingSink(const ControllerState& state) : m_state(state) {}

  // Counts sends on all three ports: 1 fails the next one, 0 disarms. The countdown outlives the
  // current step, so it can strike several steps later.
  void FailAt(std::uint8_t n) { m_sendsUntilFailure = n; }
  // Header and data frame runs sent on port 6 so far.
  std::size_t frameRuns = 0;

  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override {
    check(port == 5 || port == 6 || port == 7, "a send goes to port 5, 6 or 7");
    if (m_sendsUntilFailure != 0 && --m_sendsUntilFailure == 0) {
      // The frame is cut off here, so the next single byte must not be taken for its checksum.
      m_dataRunsSeen = 0;
      throw std::runtime_error("Socket error 10057");
    }
    if (port == 5) {
      check(bytes.size() == 1 || bytes.size() == 2, "port 5 gets runs of one or two bytes");
    } else if (port == 6) {
      checkPort6(bytes);
    } else {
      check(bytes.size() == 1, "port 7 gets single bytes");
    }
  }

 private:
  // Tells the part of a frame by the length of the run. A data frame moves m_dataRunsSeen from 0
  // to 1 at its head, to 2 at its data and back to 0 at its checksum.
  void checkPort6(std::span<const std::uint8_t> bytes) {
    // The one-byte checksum run is not counted, since single bytes also go out on port 6 outside
    // frames.
    if (bytes.size() == 39 || bytes.size() == 6 || bytes.size() == 32) ++frameRuns;
    switch (bytes.size()) {
      case 39:
        check(bytes[3] == 0xE6 && bytes[35] == 0x01, "header frame layout");
        // Covers bytes 4 to 37, without the four leading bytes: 0x01 + 0x02 + 0x02 gives 0x05.
        check(bodySum(bytes.subspan(4, 34)) == bytes[38], "header frame checksum");
        // The link has to store HeaderSum before it sends the header; the data frames that follow
        // are checked against the same field.
        check(bytes[38] == m_state.HeaderSum, "HeaderSum holds the header's checksum");
        m_dataRunsSeen = 0;
        return;
      case 6:
        check(bytes[3] == 0xE6 && bytes[5] == m_state.HeaderSum, "data frame head");
        m_head = bodySum(bytes.subspan(4, 2));
        m_dataRunsSeen = 1;
        return;
      case 32: {
        // std::less_equal orders pointers even when they belong to different arrays, where a plain
        // <= would give no dependable answer.
        const std::less_equal<const std::uint8_t*> notAfter;
        const std::uint8_t* image = m_state.RomImage.data();
        check(notAfter(image, bytes.data()) &&
                  notAfter(bytes.data() + bytes.size(), image + m_state.RomImage.size()),
              "data frame bytes lie inside RomImage");
        // Compares addresses, not contents, so the link must send straight from RomImage and
        // advance ImageOffset only after this send.
        check(m_state.ImageOffset >= 0 && bytes.data() == image + m_state.ImageOffset,
              "data frame bytes start at ImageOffset");
        check(m_dataRunsSeen == 1, "data bytes follow a data frame head");
        m_data = bodySum(bytes);
        m_dataRunsSeen = 2;
        return;
      }
      case 1:
        if (m_dataRunsSeen == 2) {
          // The sum wraps: a head of 0x88 and data of 0x90 give 0x118, sent as 0x18.
          check(bytes[0] == static_cast<std::uint8_t>(m_head + m_data), "data frame checksum");
        } else {
          check(bytes[0] == 0x55 || bytes[0] == 0x00, "the single bytes on port 6");
        }
        m_dataRunsSeen = 0;
        return;
      default:
        check(false, "port 6 gets runs of 1, 6, 32 or 39 bytes");
    }
  }

  // The live record that the link works on, so each check sees the values at the moment of the
  // send.
  const ControllerState& m_state;
  std::uint8_t m_sendsUntilFailure = 0;
  int m_dataRunsSeen = 0;  // 1: a head went out, 2: head and data
  std::uint8_t m_head = 0;
  std::uint8_t m_data = 0;
};

class CheckingStatus : public StatusView {
 public:
  explicit CheckingStatus(const ControllerState& state) : m_state(state) {}
  void SetStatusText(std::string_view utf8) override {
    check(utf8 == kTextFileSent, "the only status text is the completion text");
    check(m_state.ImageLoaded, "the completion text only with an image");
  }

 private:
  const ControllerState& m_state;
};

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  bool Done() const { return m_pos >= m_bytes.size(); }
  // Past the end it yields 0, so an input cut off in the middle of a step still decodes.
  std::uint8_t Byte() { return Done() ? 0 : m_bytes[m_pos++]; }
  std::uint32_t Word() { return Byte() | (std::uint32_t{Byte()} << 8); }

 private:
  std::span<const std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
};

// Called between steps, also after a failed send, so a call that throws must leave these rules
// intact too.
void checkRecord(const ControllerState& s) {
  const std::uint8_t st = s.LinkState;
  check(st == 0 || st == 1 || st == 2 || st == 13 || st == 3 || st == 4, "LinkState is known");
  check(s.ImageOffset >= 0 && s.ImageOffset % 32 == 0,
        "ImageOffset is a non-negative multiple of 32");
  check(s.ImageOffset <= 49152, "ImageOffset stays where a frame could still start");
}

// As a successful load leaves the record: the file's bytes from index 0, zeros after them.
void load(ControllerState& s, std::int32_t size, std::uint8_t seed) {
  // A generator with wrapping unsigned arithmetic: the same size and seed give the same image, so
  // a failing input can be replayed.
  std::uint32_t x = seed * 2654435761u + 1;
  s.RomImage.fill(0);
  for (std::int32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s.RomImage[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> 16);
  }
  // The handshake fields are left alone, so a load can also land in the middle of a transfer.
  s.ImageOffset = 0;
  s.BlockTotal = static_cast<std::uint8_t>((size + 255) / 256);
  s.ImageLoaded = true;
}

// As a load that failed while reading leaves it: no image.
void drop(ControllerState& s) {
  s.RomImage.fill(0);
  s.ImageOffset = 0;
  s.BlockTotal = 0;
  s.ImageLoaded = false;
}

// Runs one step and then checks the record. Other exception types are not caught and end the fuzz
// run.
template <typename Step>
void run(ControllerState& s, Step step) {
  try {
    step();
  } catch (const std::runtime_error&) {
    // A failed send ends the call; the record must still be sound.
  }
  checkRecord(s);
}

}  // namespace

// The record, sink and link are built anew for each input, so no state carries over from one input
// to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = std::make_unique<ControllerState>();
  ControllerState& s = *state;
  CheckingSink sink(s);
  CheckingStatus status(s);
  LvsLink link(s, sink, status);
  const auto trigger = [&] {
    s.InByte5 = 0;
    // Taken before the call, so the check judges the trigger by the image it started with. If a
    // send throws, the check is skipped.
    const bool loaded = s.ImageLoaded;
    const std::size_t frames = sink.frameRuns;
    link.Read_PU(5);
    check(loaded || sink.frameRuns == frames, "no frame goes out on a trigger without an image");
  };

  Input in(std::span(data, size));
  while (!in.Done()) {
    switch (in.Byte() % 9) {
      case 0:
      case 1:
        run(s, trigger);
        break;
      case 2:
        // Up to 1024 triggers from three input bytes. One frame alone takes 39 triggers, so single
        // steps would rarely get through a block.
        for (std::uint32_t n = 1 + in.Word() % 1024; n > 0; --n) {
          run(s, trigger);
        }
        break;
      case 3: {
        const auto port = static_cast<std::uint8_t>(5 + in.Byte() % 3);
        const std::uint8_t value = in.Byte();
        (port == 5 ? s.InByte5 : port == 6 ? s.InByte6 : s.InByte7) = value;
        run(s, [&] { link.Read_PU(port); });
        break;
      }
      case 4: {
        const auto fileSize = static_cast<std::int32_t>(in.Word() % (kLargestFile + 1));
        const std::uint8_t seed = in.Byte();
        const std::uint8_t how = in.Byte();
        // Bit 1 selects the failed load; otherwise bit 0 adds InitLVS after the load. So 0 loads,
        // 1 loads and initialises, 2 and 3 drop the image.
        if (how & 2) {
          drop(s);
        } else {
          load(s, fileSize, seed);
          if (how & 1) {
            run(s, [&] { link.InitLVS(); });  // the load left ReadyMask at 15
          }
        }
        checkRecord(s);
        break;
      }
      case 5:
        run(s, [&] { link.InitLVS(); });
        break;
      case 6:
        sink.FailAt(in.Byte());
        break;
      case 7: {
        const std::uint8_t n = in.Byte();
        // n can be any byte value, at any point of a transfer and with or without an image.
        run(s, [&] { link.Send32(n); });
        break;
      }
      // Reached for 8 only.
      default:
        run(s, [&] { link.SendZ(); });
        break;
    }
  }
  return 0;
}
