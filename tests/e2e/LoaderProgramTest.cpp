// The lvs-loader program as a user runs it to check a set-up: started first, it waits for the tool;
// the operator opens a ROM file; the file it writes is the ROM file.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <tuple>

#include "ChildProcess.h"
#include "WindowHarness.h"

namespace {

using LoaderProgramAndWindow = WindowHarness;

TEST_F(LoaderProgramAndWindow, ReceivesAMultiBlockImageByteForByte) {
  const QByteArray image = RandomBytes(48895, 80);
  const QString out = m_dir.filePath(QStringLiteral("out.rom"));
  ChildProcess loader;
  loader.setProcessChannelMode(QProcess::MergedChannels);
  loader.start(QStringLiteral(LVS_LOADER_PATH),
               {QStringLiteral("--size"), QString::number(image.size()), out});
  ASSERT_TRUE(loader.waitForStarted(5000));
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);

  // Lock-step, a whole image takes 67,045 round trips: a few seconds here, ten minutes or more
  // under Wine on a loaded machine, where a tenth of the loader's progress lines can be minutes
  // apart. Only a minute in which the link sends no frame is a hang.
  QByteArray bytes;
  QElapsedTimer quiet;
  quiet.start();
  std::tuple<int, int> sent{-1, -1};
  WaitFor(
      [&] {
        if (const QByteArray more = loader.readAll(); !more.isEmpty()) {
          bytes += more;
          quiet.restart();
        }
        const ControllerState link = LinkState();
        if (const std::tuple<int, int> now{link.BlocksSent, link.SubBlock}; now != sent) {
          sent = now;
          quiet.restart();
        }
        return loader.state() == QProcess::NotRunning || quiet.elapsed() > 60000;
      },
      kLongestRunMs);
  ASSERT_EQ(loader.state(), QProcess::NotRunning) << "no progress for a minute:\n"
                                                  << bytes.toStdString();
  bytes += loader.readAll();
  const QString output = QString::fromLocal8Bit(bytes);
  EXPECT_EQ(loader.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(loader.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("0 checksum failures"))) << output.toStdString();
  QFile written(out);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), image);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

}  // namespace
