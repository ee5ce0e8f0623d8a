#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "RomFileSystem.h"
#include "TempDir.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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
  std::error_code replaced;
  std::filesystem::rename(FromUtf8(dir.WriteFile("other.rom", Pattern(5000, 3))), FromUtf8(path),
                          replaced);
#ifdef _WIN32
  // Windows refuses to replace a file while a handle without delete sharing has it open, so the
  // name cannot move away from the open file there.
  EXPECT_TRUE(replaced);
#else
  ASSERT_FALSE(replaced) << replaced.message();
#endif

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

// The error names the file, as the system writes its path, and the system's reason.
TEST_F(SystemFileSystemTest, OpenErrorNamesTheFileAndTheSystemsReason) {
  const std::string missingUtf8 = dir.PathOf("missing.rom");
  std::filesystem::path missing(std::u8string(missingUtf8.begin(), missingUtf8.end()));
  missing.make_preferred();
  const std::u8string shown = missing.u8string();
  const std::string expectedStart =
      "Cannot open file \"" + std::string(shown.begin(), shown.end()) + "\". ";
  try {
    files->Open(dir.PathOf("missing.rom"));
    FAIL() << "opened a missing file";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind(expectedStart, 0), 0u) << text;
#ifdef _WIN32
    // Windows' words, or Wine's for the same error.
    const std::string reason = text.substr(expectedStart.size());
    EXPECT_TRUE(reason == "The system cannot find the file specified." ||
                reason == "File not found.")
        << reason;
#else
    EXPECT_EQ(text.substr(expectedStart.size()), std::generic_category().message(ENOENT) + ".");
#endif
  }
}

#ifdef _WIN32
// A file another program holds without sharing: the system says so, in its own words.
TEST_F(SystemFileSystemTest, AFileLockedByAnotherProgramSaysSo) {
  const std::string path = dir.WriteFile("locked.rom", Pattern(10, 1));
  const std::u8string utf8(path.begin(), path.end());
  const HANDLE holder = ::CreateFileW(std::filesystem::path(utf8).c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  try {
    files->Open(path);
    ADD_FAILURE() << "opened a file held without sharing";
  } catch (const std::runtime_error& error) {
    // Windows says "...because it is being used by another process.", Wine "Sharing violation.";
    // the C runtime's errno would have said only "Permission denied".
    const std::string text = error.what();
    EXPECT_TRUE(text.find("being used by another process") != std::string::npos ||
                text.find("Sharing violation") != std::string::npos)
        << text;
    EXPECT_EQ(text.find("Permission denied"), std::string::npos) << text;
  }
  ::CloseHandle(holder);
}
#endif

TEST_F(SystemFileSystemTest, OpensAFileNamedInUtf8) {
  const std::string path = dir.WriteFile("образ ПЗУ.rom", Pattern(3, 9));
  EXPECT_TRUE(std::filesystem::exists(FromUtf8(dir.PathOf("образ ПЗУ.rom"))));
  EXPECT_TRUE(files->IsRegularFile(path));
  auto file = files->Open(path);
  EXPECT_EQ(files->Size(*file), 3);
  files->Close(*file);
}

#ifndef _WIN32
// For one test, a soft limit on descriptors of a few more than are open now.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &m_before) != 0) return;
    rlimit fewer = m_before;
    fewer.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1 + spare);
    m_set = fewer.rlim_cur <= m_before.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &fewer) == 0;
  }
  ~FewDescriptors() {
    if (m_set) ::setrlimit(RLIMIT_NOFILE, &m_before);
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

  bool Set() const { return m_set; }

 private:
  int HighestOpen() const {
    const rlim_t scan = std::min<rlim_t>(m_before.rlim_cur, 1 << 16);
    int highest = 2;
    for (int fd = 0; static_cast<rlim_t>(fd) < scan; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    return highest;
  }

  rlimit m_before{};
  bool m_set = false;
};
#endif

// Dropping a handle without Close closes its descriptor: opened many times over the process's
// bound on descriptors, a leak would run out of them.
TEST_F(SystemFileSystemTest, AFileLeftOpenIsClosedWithItsHandle) {
  const std::string path = dir.WriteFile("image.rom", Pattern(10, 1));
  // Room for this many files open at once means the bound is missing.
#ifdef _WIN32
  // The C runtime's table of descriptors is fixed: 2,048 in msvcrt (MinGW's, under Wine too),
  // 8,192 in the UCRT.
  constexpr std::size_t kMostAtOnce = 10000;
#else
  constexpr std::size_t kMostAtOnce = 4096;
  const FewDescriptors bound(16);
  ASSERT_TRUE(bound.Set()) << std::strerror(errno);
#endif
  std::size_t atOnce = 0;
  {
#ifdef _WIN32
    std::vector<std::unique_ptr<RomFileHandle>> handles;
    try {
      while (handles.size() < kMostAtOnce) handles.push_back(files->Open(path));
    } catch (const std::runtime_error&) {
    }
    atOnce = handles.size();
#else
    // Raw descriptors, closed without a virtual call: at the bound, a sanitizer's check of one
    // finds no descriptor of its own to work with and reports a false fault.
    std::vector<int> fds;
    while (fds.size() < kMostAtOnce) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    atOnce = fds.size();
    for (const int fd : fds) ::close(fd);
#endif
  }
  ASSERT_LT(atOnce, kMostAtOnce) << "the test's bound on descriptors does not hold";

  const std::size_t opens = 2 * atOnce + 1;
  for (std::size_t i = 0; i < opens; ++i) {
    try {
      auto file = files->Open(path);
    } catch (const std::runtime_error& error) {
      FAIL() << "open " << i + 1 << " of " << opens << ", with " << atOnce
             << " at once at most: " << error.what();
    }
  }
  auto file = files->Open(path);
  files->Close(*file);
}

}  // namespace
