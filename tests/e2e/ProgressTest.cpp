// The transfer's progress bar through whole transfers: hidden at rest, one step per block, full
// at the end, back to the start with a new handshake, hidden again with a new image.
#include <QProgressBar>
#include <vector>

#include "WindowHarness.h"

namespace {

const QString kSent = QString::fromUtf8("Файл отправлен.");

// The bar and the transfer's cursor each time the bar's value moved.
struct BarSample {
  int value;
  int maximum;
  QString text;
  bool shown;
  std::int32_t imageOffset;
  std::uint8_t subBlock;
};

struct ProgressCase {
  int size;
  int blocksShown;  // an empty image still sends one block
};

class TransferProgress : public WindowHarness, public ::testing::WithParamInterface<ProgressCase> {
 protected:
  QProgressBar* Bar() const {
    return m_form->findChild<QProgressBar*>(QStringLiteral("TransferBar"));
  }

  void Record() {
    QProgressBar* bar = Bar();
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [this, bar](int value) {
      m_samples.push_back({value, bar->maximum(), bar->text(), !bar->isHidden(),
                           m_state->ImageOffset, m_state->SubBlock});
    });
  }

  // One sample at the handshake's start, then one after each block's last data frame.
  void ExpectOneStepPerBlock(std::size_t from, int blocks) {
    ASSERT_EQ(m_samples.size(), from + static_cast<std::size_t>(blocks) + 1);
    for (int k = 0; k <= blocks; ++k) {
      SCOPED_TRACE(testing::Message() << "sample " << k);
      const BarSample& sample = m_samples[from + static_cast<std::size_t>(k)];
      EXPECT_EQ(sample.value, k);
      EXPECT_EQ(sample.maximum, blocks);
      EXPECT_EQ(sample.text,
                QStringLiteral("block %1 of %2").arg(std::min(k + 1, blocks)).arg(blocks));
      EXPECT_TRUE(sample.shown);
      EXPECT_EQ(sample.imageOffset, 256 * k);
      if (k > 0) {
        EXPECT_EQ(sample.subBlock, 8);  // the block's last data frame has just gone
      }
    }
  }

  std::vector<BarSample> m_samples;
};

TEST_P(TransferProgress, StepsOncePerBlockIsFullAtTheEndAndStartsAgain) {
  const auto [size, blocks] = GetParam();
  QProgressBar* bar = Bar();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(bar->geometry(), QRect(5, 56, 308, 24));
  Record();

  // At rest with an image loaded and no handshake yet, the window shows no bar.
  const QByteArray image = RandomBytes(size, 77);
  OpenImage(image);
  EXPECT_TRUE(bar->isHidden());

  {
    BackgroundLoader loader{LoaderOptions{}};
    const LoaderResult result = Finish(loader);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, size), image);
  }
  ASSERT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
  ExpectOneStepPerBlock(0, blocks);
  EXPECT_FALSE(bar->isHidden());
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(bar->text(), QStringLiteral("block %1 of %1").arg(blocks));

  // The loader's next session: a new handshake at block 1 takes the bar back to the start.
  const std::size_t second = m_samples.size();
  {
    BackgroundLoader loader{LoaderOptions{}};
    ASSERT_TRUE(Finish(loader).ok);
  }
  ExpectOneStepPerBlock(second, blocks);

  // A new image: no progress, and nothing in view.
  OpenImage(RandomBytes(300, 78));
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(bar->value(), bar->minimum() - 1);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransferProgress,
                         ::testing::Values(ProgressCase{700, 3}, ProgressCase{0, 1},
                                           ProgressCase{48895, 191}));

}  // namespace
