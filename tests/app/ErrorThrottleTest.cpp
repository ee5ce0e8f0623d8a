// The link's errors on their way to the window: shown at once while the window keeps up, counted
// per text once it has kQueuedAtMost untaken, and handed on as it takes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ErrorThrottle.h"
#include "LinkLoop.h"

namespace {

using Shown = std::pair<std::string, std::int64_t>;

class ErrorThrottleTest : public ::testing::Test {
 protected:
  // Runs the loop until done; only a hang takes the bound.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      m_loop.RunOnce(10);
    }
    return true;
  }
  // Fills the window's queue to the bound, each error shown at once.
  void Fill() {
    for (std::int64_t i = 0; i < ErrorThrottle::kQueuedAtMost; ++i) m_throttle.Report("fill");
    ASSERT_EQ(m_shown.size(), static_cast<std::size_t>(ErrorThrottle::kQueuedAtMost));
    m_shown.clear();
  }
  void Take(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) m_throttle.Taken();
  }

  LinkLoop m_loop;
  std::vector<Shown> m_shown;
  ErrorThrottle m_throttle{m_loop, [this](const std::string& text, std::int64_t times) {
                             m_shown.emplace_back(text, times);
                           }};
};

struct HeldCase {
  const char* name;
  std::vector<std::string> reported;  // past the bound
  std::vector<Shown> flushed;         // once the window has taken all
};

std::string Text(int index) { return "error " + std::to_string(100 + index); }

std::vector<HeldCase> HeldCases() {
  std::vector<std::string> seventeen;
  std::vector<Shown> sixteen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(Text(i));
  seventeen.push_back(Text(0));
  sixteen.emplace_back(Text(0), 2);
  for (int i = 1; i < 16; ++i) sixteen.emplace_back(Text(i), 1);
  return {
      {"OneTextRepeated", std::vector<std::string>(1000, "a"), {{"a", 1000}}},
      {"TwoTextsInterleaved", {"b", "a", "b", "b", "a"}, {{"a", 2}, {"b", 3}}},
      // A seventeenth text is dropped; the ones held go on being counted.
      {"MoreTextsThanHeld", seventeen, sixteen},
  };
}

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class ErrorThrottleHeld : public ErrorThrottleTest,
                          public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ErrorThrottleHeld, PastTheBoundEachTextIsCountedAndHandedOnOnceTaken) {
  const HeldCase& c = GetParam();
  Fill();
  for (const std::string& text : c.reported) m_throttle.Report(text);
  EXPECT_TRUE(m_shown.empty());

  Take(ErrorThrottle::kQueuedAtMost);
  ASSERT_TRUE(RunUntil([&] { return m_shown.size() >= c.flushed.size(); }));
  EXPECT_EQ(m_shown, c.flushed);
  // Nothing is held any more: the next error goes out at once.
  m_shown.clear();
  m_throttle.Report("next");
  EXPECT_EQ(m_shown, (std::vector<Shown>{{"next", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorThrottleHeld, ::testing::ValuesIn(HeldCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ErrorThrottleTest, HeldTextsGoOutOnlyAsTheWindowMakesRoom) {
  Fill();
  m_throttle.Report("a");
  m_throttle.Report("b");
  m_throttle.Report("c");
  for (const char* text : {"a", "b", "c"}) {
    const std::size_t before = m_shown.size();
    Take(1);
    ASSERT_TRUE(RunUntil([&] { return m_shown.size() > before; })) << text;
    // One taken, one room: the others stay held.
    ASSERT_EQ(m_shown.size(), before + 1);
    EXPECT_EQ(m_shown.back(), Shown(text, 1));
  }
  // Room again, and no text held: an error while some were held would have joined them.
  Take(1);
  m_throttle.Report("d");
  EXPECT_EQ(m_shown.back(), Shown("d", 1));
}

TEST_F(ErrorThrottleTest, WhileTextsAreHeldANewOneJoinsThemEvenWithRoom) {
  Fill();
  m_throttle.Report("b");
  Take(2);  // room, but "b" has not gone out yet
  m_throttle.Report("a");
  EXPECT_TRUE(m_shown.empty());
  ASSERT_TRUE(RunUntil([&] { return m_shown.size() >= 2; }));
  EXPECT_EQ(m_shown, (std::vector<Shown>{{"a", 1}, {"b", 1}}));
}

TEST_F(ErrorThrottleTest, GuardedReportsWhatEndedTheBodyAndNothingElse) {
  struct Body {
    const char* name;
    std::function<void()> run;
    std::vector<Shown> shown;
  };
  const std::vector<Body> bodies{
      {"returns", [] {}, {}},
      {"throws an exception",
       [] { throw std::runtime_error("Socket error 10054"); },
       {{"Socket error 10054", 1}}},
      {"throws something else", [] { throw 42; }, {{"Unknown error", 1}}},
  };
  for (const Body& body : bodies) {
    m_shown.clear();
    m_throttle.Guarded(body.run);
    EXPECT_EQ(m_shown, body.shown) << body.name;
  }
}

}  // namespace
