#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "RomFileSystem.h"
#include "TempDir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

class SystemFileSystemTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<RomFileSystem> files = MakeSystemFileSystem();
};

TEST_F(SystemFileSystemTest, ReadsTheBytesThenReportsTheEnd) {
  const std::vector<std::uint8_t> bytes = Pattern(1000, 1);
  const std::string path = dir.WriteFile("image.rom", bytes);
  ASSERT_TRUE(files->IsRegularFile(path));
  auto file = files->Open(path);
  EXPECT_EQ(files->Size(*file), 1000);

  std::vector<std::uint8_t> into(1200, 0xAA);
  EXPECT_EQ(files->Read(*file, into.data(), 300), 300u);
  EXPECT_EQ(files->Read(*file, into.data() + 300, 900), 700u);
  EXPECT_EQ(files->Read(*file, into.data() + 1000, 200), 0u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), into.begin()));
  EXPECT_EQ(into[1000], 0xAA);
  files->Close(*file);
}

TEST_F(SystemFileSystemTest, TellsRegularFilesFromEverythingElse) {
  const std::string regular = dir.WriteFile("image.rom", Pattern(10, 1));
  std::filesystem::create_directory(FromUtf8(dir.PathOf("folder")));
  EXPECT_TRUE(files->IsRegularFile(regular));
  EXPECT_FALSE(files->IsRegularFile(dir.PathOf("folder")));
  EXPECT_FALSE(files->IsRegularFile(dir.PathOf("missing.rom")));
  EXPECT_FALSE(files->IsRegularFile(dir.PathOf("image.rom/below-a-file")));
}

TEST_F(SystemFileSystemTest, GivesTheFullSizeOfAFileBeyondFourGigabytes) {
  const std::string path = dir.WriteFile("huge.rom", {});
  const std::uintmax_t size = (std::uintmax_t{1} << 32) + 100;
  std::filesystem::resize_file(FromUtf8(path), size);  // sparse: nothing is written
  auto file = files->Open(path);
  EXPECT_EQ(files->Size(*file), static_cast<std::int64_t>(size));
  files->Close(*file);
}

// The size and the bytes come from what was opened, whatever the name points at afterwards.
TEST_F(SystemFileSystemTest, SizeAndBytesComeFromTheOpenFileNotItsName) {
  const std::vector<std::uint8_t> bytes = Pattern(300, 2);
  const std::string path = dir.WriteFile("image.rom", bytes);
  auto file = files->Open(path);
  ASSERT_TRUE(files->IsOpenRegularFile(*file));
  std::filesystem::rename(FromUtf8(dir.WriteFile("other.rom", Pattern(5000, 3))), FromUtf8(path));

  EXPECT_EQ(files->Size(*file), 300);
  std::vector<std::uint8_t> into(400, 0);
  EXPECT_EQ(files->Read(*file, into.data(), into.size()), 300u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), into.begin()));
  files->Close(*file);
}

#ifndef _WIN32
// A FIFO opens at once, with no writer, and its handle says it is no regular file; so does a
// device's.
TEST_F(SystemFileSystemTest, OpensAFifoWithoutWaitingAndTellsItIsNoFile) {
  const std::string fifo = dir.PathOf("fifo.rom");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = std::async(std::launch::async, [&] { return files->Open(fifo); });
  const bool ready = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ready) {
    // Lets the held open go on, so that the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(ready) << "the open waited for a writer";
  auto file = opened.get();
  EXPECT_FALSE(files->IsOpenRegularFile(*file));
  files->Close(*file);

  auto device = files->Open("/dev/null");
  EXPECT_FALSE(files->IsOpenRegularFile(*device));
  files->Close(*device);
}
#endif

TEST_F(SystemFileSystemTest, OpenErrorCarriesTheSystemsText) {
  try {
    files->Open(dir.PathOf("missing.rom"));
    FAIL() << "opened a missing file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), std::generic_category().message(ENOENT));
  }
}

TEST_F(SystemFileSystemTest, OpensAFileNamedInUtf8) {
  const std::string path = dir.WriteFile("образ ПЗУ.rom", Pattern(3, 9));
  EXPECT_TRUE(std::filesystem::exists(FromUtf8(dir.PathOf("образ ПЗУ.rom"))));
  EXPECT_TRUE(files->IsRegularFile(path));
  auto file = files->Open(path);
  EXPECT_EQ(files->Size(*file), 3);
  files->Close(*file);
}

TEST_F(SystemFileSystemTest, AFileLeftOpenIsClosedWithItsHandle) {
  const std::string path = dir.WriteFile("image.rom", Pattern(10, 1));
  for (int i = 0; i < 5000; ++i) {
    auto file = files->Open(path);  // would run out of descriptors if the handle leaked them
  }
  auto file = files->Open(path);
  files->Close(*file);
}

}  // namespace
