#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LvsLink.h"
#include "RomLoader.h"
#include "TempDir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using ::testing::ElementsAre;

namespace {

constexpr char kFailText[] = "Input/output error (injected)";

// Where a load is made to fail: one of the file-system calls, or the MarkReady it calls.
enum class FailAt { Nothing, Open, Size, Read, Close, MarkReady };

// The real file system with a log of the calls and failures on demand, so that errors the
// machine will not produce (the tests run as root) can be made at each call.
class TestFileSystem : public RomFileSystem {
 public:
  explicit TestFileSystem(std::vector<std::string>& log) : m_log(log) {}

  FailAt fail = FailAt::Nothing;
  std::size_t readFailsAfter = 0;  // bytes that reads deliver before the failing one
  std::size_t maxChunk = std::numeric_limits<std::size_t>::max();
  std::optional<std::int64_t> sizeOverride;  // a file that grows or shrinks after its size is taken
  std::function<void()> afterPathCheck;      // runs between the path's test and the open
  std::function<void()> afterSize;           // runs between the size and the first read
  int opened = 0;
  int closed = 0;
  int readCalls = 0;
  std::size_t requested = 0;
  std::size_t reach = 0;  // the furthest file position a read asked for

  bool IsRegularFile(const std::string& path) override {
    m_log.push_back("IsRegularFile " + path);
    const bool regular = m_real->IsRegularFile(path);
    if (afterPathCheck) afterPathCheck();
    return regular;
  }
  std::unique_ptr<RomFileHandle> Open(const std::string& path) override {
    m_log.push_back("Open " + path);
    if (fail == FailAt::Open) throw std::runtime_error(kFailText);
    auto file = m_real->Open(path);
    ++opened;
    m_delivered = 0;
    return file;
  }
  bool IsOpenRegularFile(RomFileHandle& file) override {
    m_log.push_back("IsOpenRegularFile");
    return m_real->IsOpenRegularFile(file);
  }
  std::int64_t Size(RomFileHandle& file) override {
    m_log.push_back("Size");
    if (fail == FailAt::Size) throw std::runtime_error(kFailText);
    const std::int64_t size = sizeOverride.value_or(m_real->Size(file));
    if (afterSize) afterSize();
    return size;
  }
  std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) override {
    ++readCalls;
    requested += count;
    reach = std::max(reach, m_delivered + count);
    count = std::min(count, maxChunk);
    if (fail == FailAt::Read) {
      if (m_delivered >= readFailsAfter) throw std::runtime_error(kFailText);
      count = std::min(count, readFailsAfter - m_delivered);
    }
    const std::size_t got = m_real->Read(file, into, count);
    m_delivered += got;
    return got;
  }
  void Close(RomFileHandle& file) override {
    m_log.push_back("Close");
    m_real->Close(file);
    ++closed;
    if (fail == FailAt::Close) throw std::runtime_error(kFailText);
  }

 private:
  std::vector<std::string>& m_log;
  std::unique_ptr<RomFileSystem> m_real = MakeSystemFileSystem();
  std::size_t m_delivered = 0;
};

class RecordingView : public RomView {
 public:
  explicit RecordingView(std::vector<std::string>& log) : m_log(log) {}

  std::string status;
  std::string dialogFileName = "typed.rom";  // what the operator left in the dialog's field

  void SetStatusText(std::string_view utf8) override {
    status = utf8;
    m_log.push_back("status " + status);
  }
  void ClearDialogFileName() override {
    dialogFileName.clear();
    m_log.push_back("clearDialog");
  }

 private:
  std::vector<std::string>& m_log;
};

// What the loader had done when it called MarkReady.
struct SeenByMarkReady {
  std::uint8_t bit = 0;
  std::int32_t imageOffset = -1;
  std::uint8_t blockTotal = 0;
  bool imageLoaded = false;
  std::vector<std::uint8_t> imageHead;
};

::testing::AssertionResult ImageHolds(const ControllerState& state,
                                      const std::vector<std::uint8_t>& expected) {
  for (std::size_t i = 0; i < state.RomImage.size(); ++i) {
    const std::uint8_t want = i < expected.size() ? expected[i] : 0;
    if (state.RomImage[i] != want) {
      return ::testing::AssertionFailure()
             << "RomImage[" << i << "] is " << int{state.RomImage[i]} << ", expected " << int{want};
    }
  }
  return ::testing::AssertionSuccess();
}

class RomLoaderTest : public ::testing::Test {
 protected:
  // Stands in for the port links' MarkReady: sets the bit, then fails if asked to, as a send of
  // InitLVS would.
  void MarkReady(std::uint8_t bit) {
    log.push_back("markReady " + std::to_string(bit));
    seen = SeenByMarkReady{
        bit, state.ImageOffset, state.BlockTotal, state.ImageLoaded,
        std::vector<std::uint8_t>(state.RomImage.begin(), state.RomImage.begin() + 1000)};
    state.ReadyMask = static_cast<std::uint8_t>(state.ReadyMask | bit);
    if (files.fail == FailAt::MarkReady) throw std::runtime_error("List index out of bounds (0)");
  }

  void ExpectClosed() { EXPECT_EQ(files.closed, files.opened); }

  TempDir dir;
  std::vector<std::string> log;
  ControllerState state;
  RecordingView view{log};
  TestFileSystem files{log};
  std::optional<SeenByMarkReady> seen;
  RomLoader loader{state, files, view, [this](std::uint8_t bit) { MarkReady(bit); }};
};

struct SizeCase {
  std::int32_t size;
  bool accepted;
  std::uint8_t blockTotal;  // when accepted
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class RomLoaderSizeTest : public RomLoaderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RomLoaderSizeTest, AcceptsBelowTheLimitWithItsBlockCount) {
  const SizeCase c = GetParam();
  const std::vector<std::uint8_t> bytes = Pattern(static_cast<std::size_t>(c.size), 1);
  const std::string path = dir.WriteFile("image.rom", bytes);
  // An earlier image fills the whole buffer: an accepted load leaves nothing of it.
  const std::vector<std::uint8_t> earlier(kRomImageSize, 0xAA);
  std::copy(earlier.begin(), earlier.end(), state.RomImage.begin());
  state.ImageLoaded = true;
  state.ReadyMask = c.accepted ? 0x02 : 0x0A;
  state.ImageOffset = 123;
  state.BlockTotal = 9;

  loader.Load(path);

  EXPECT_EQ(state.RomFileSize, c.size);
  EXPECT_TRUE(view.dialogFileName.empty());
  EXPECT_TRUE(state.ImageLoaded);
  ExpectClosed();
  if (c.accepted) {
    EXPECT_EQ(view.status, kTextFileChosen);
    EXPECT_EQ(state.ReadyMask, 0x0A);
    EXPECT_EQ(state.BlockTotal, c.blockTotal);
    EXPECT_EQ(state.ImageOffset, 0);
    EXPECT_EQ(state.RomFileName, path);
    EXPECT_TRUE(ImageHolds(state, bytes));
  } else {
    EXPECT_EQ(view.status, kTextFileTooLarge);
    EXPECT_EQ(state.ReadyMask, 0x02);
    EXPECT_EQ(state.BlockTotal, 9);
    EXPECT_EQ(state.ImageOffset, 123);
    EXPECT_EQ(state.RomFileName, "");
    EXPECT_EQ(files.readCalls, 0);
    EXPECT_FALSE(seen);
    EXPECT_TRUE(ImageHolds(state, earlier));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RomLoaderSizeTest,
                         ::testing::Values(SizeCase{0, true, 0}, SizeCase{1, true, 1},
                                           SizeCase{255, true, 1}, SizeCase{256, true, 1},
                                           SizeCase{257, true, 2}, SizeCase{48895, true, 191},
                                           SizeCase{48896, false, 0}, SizeCase{49152, false, 0}));

TEST_F(RomLoaderTest, AcceptedLoadRunsItsStepsInOrder) {
  const std::vector<std::uint8_t> bytes = Pattern(1000, 1);
  const std::string path = dir.WriteFile("image.rom", bytes);
  state.ImageOffset = 700;
  state.BlockTotal = 9;

  loader.Load(path);

  // The file is read aside and closed before anything of the record changes.
  EXPECT_THAT(log, ElementsAre("IsRegularFile " + path, "Open " + path, "IsOpenRegularFile", "Size",
                               "Close", "markReady 8", "status Файл выбран", "clearDialog"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->bit, 8);
  EXPECT_EQ(seen->imageOffset, 0);
  // The link may start at once: a failing send of InitLVS must not leave the old block count.
  EXPECT_EQ(seen->blockTotal, 4);
  EXPECT_TRUE(seen->imageLoaded);
  EXPECT_EQ(seen->imageHead, bytes);
  EXPECT_EQ(state.BlockTotal, 4);
}

TEST_F(RomLoaderTest, TooLargeLoadRunsItsStepsInOrder) {
  const std::string path = dir.WriteFile("big.rom", Pattern(48896, 1));
  loader.Load(path);
  EXPECT_THAT(log, ElementsAre("IsRegularFile " + path, "Open " + path, "IsOpenRegularFile", "Size",
                               "Close", "status Размер файла > 48КБ!", "clearDialog"));
}

// The new file, then zeros: nothing of the earlier image shows behind a shorter one, also not in
// the rest of its last block.
TEST_F(RomLoaderTest, ShorterImageLeavesNothingOfTheLongerOne) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    std::uint8_t blockTotal;
  };
  const Case cases[] = {
      {"300 bytes after 1000", Pattern(1000, 1), Pattern(300, 2), 2},
      {"10 bytes after a block of 0xAA", std::vector<std::uint8_t>(256, 0xAA), Pattern(10, 3), 1},
      {"empty after 1000", Pattern(1000, 4), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loader.Load(dir.WriteFile("first.rom", c.first));
    loader.Load(dir.WriteFile("second.rom", c.second));

    EXPECT_EQ(view.status, kTextFileChosen);
    EXPECT_TRUE(ImageHolds(state, c.second));
    EXPECT_EQ(state.BlockTotal, c.blockTotal);
    EXPECT_EQ(state.RomFileSize, static_cast<std::int32_t>(c.second.size()));
    EXPECT_EQ(state.RomFileName, dir.PathOf("second.rom"));
    EXPECT_TRUE(state.ImageLoaded);
  }
}

TEST_F(RomLoaderTest, TooLargeAfterAGoodLoadKeepsTheImage) {
  const std::vector<std::uint8_t> first = Pattern(1000, 1);
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", first));
  ASSERT_EQ(state.ReadyMask, 0x0F);
  state.ImageOffset = 512;  // a transfer under way
  view.dialogFileName = "big.rom";

  loader.Load(dir.WriteFile("big.rom", Pattern(49152, 2)));

  EXPECT_EQ(view.status, kTextFileTooLarge);
  EXPECT_TRUE(ImageHolds(state, first));
  EXPECT_EQ(state.BlockTotal, 4);
  EXPECT_EQ(state.ImageOffset, 512);
  EXPECT_EQ(state.ReadyMask, 0x07);
  EXPECT_EQ(state.RomFileName, "");
  EXPECT_EQ(view.dialogFileName, "");
  EXPECT_EQ(state.RomFileSize, 49152);
  EXPECT_TRUE(state.ImageLoaded);
  ExpectClosed();
}

TEST_F(RomLoaderTest, CancelAfterALoadClearsTheBitAndKeepsTheImage) {
  const std::vector<std::uint8_t> first = Pattern(1000, 1);
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", first));
  state.ImageOffset = 512;
  view.dialogFileName = "half-typed";
  log.clear();

  loader.Load(std::nullopt);

  EXPECT_THAT(log, ElementsAre("status Файл НЕ Открыт! - отмена."));
  EXPECT_EQ(state.ReadyMask, 0x07);
  EXPECT_EQ(state.RomFileName, "");
  EXPECT_EQ(view.dialogFileName, "half-typed");
  EXPECT_TRUE(ImageHolds(state, first));
  EXPECT_EQ(state.BlockTotal, 4);
  EXPECT_EQ(state.ImageOffset, 512);
  EXPECT_EQ(state.RomFileSize, 1000);
  EXPECT_TRUE(state.ImageLoaded);
}

// Each way of naming something that is not a regular file; none of them may be opened, so a FIFO
// cannot hang the load and a device is never read.
struct NotAFile {
  const char* what;
  std::string (*make)(const TempDir& dir);
};

void PrintTo(const NotAFile& c, std::ostream* out) { *out << c.what; }

class RomLoaderRefusalTest : public RomLoaderTest,
                             public ::testing::WithParamInterface<NotAFile> {};

TEST_P(RomLoaderRefusalTest, RefusesWithoutOpening) {
  const std::vector<std::uint8_t> first = Pattern(1000, 1);
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", first));
  view.dialogFileName = "what the operator typed";
  const std::string path = GetParam().make(dir);
  log.clear();

  loader.Load(path);

  EXPECT_THAT(log, ElementsAre("IsRegularFile " + path, "status Файл НЕ Открыт! - отмена."));
  EXPECT_EQ(state.ReadyMask, 0x07);
  EXPECT_EQ(state.RomFileName, "");
  EXPECT_EQ(view.dialogFileName, "what the operator typed");
  EXPECT_TRUE(ImageHolds(state, first));
  EXPECT_EQ(state.BlockTotal, 4);
  EXPECT_EQ(state.RomFileSize, 1000);
  EXPECT_TRUE(state.ImageLoaded);
  ExpectClosed();
}

std::string MakeFolder(const TempDir& dir) {
  std::filesystem::create_directory(FromUtf8(dir.PathOf("folder.rom")));
  return dir.PathOf("folder.rom");
}

const NotAFile kNotAFile[] = {
    {"Missing", [](const TempDir& dir) { return dir.PathOf("missing.rom"); }},
    {"Empty", [](const TempDir&) { return std::string(); }},
    {"Folder", MakeFolder},
#ifndef _WIN32
    {"Fifo",
     [](const TempDir& dir) {
       const std::string path = dir.PathOf("fifo.rom");
       if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       return path;
     }},
    {"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }},
    {"DanglingLink",
     [](const TempDir& dir) {
       std::filesystem::create_symlink(FromUtf8(dir.PathOf("gone.rom")),
                                       FromUtf8(dir.PathOf("dangling.rom")));
       return dir.PathOf("dangling.rom");
     }},
    {"LinkToFolder",
     [](const TempDir& dir) {
       std::filesystem::create_directory_symlink(FromUtf8(MakeFolder(dir)),
                                                 FromUtf8(dir.PathOf("to-folder.rom")));
       return dir.PathOf("to-folder.rom");
     }},
    {"LinkToDevZero",
     [](const TempDir& dir) {
       std::filesystem::create_symlink("/dev/zero", FromUtf8(dir.PathOf("zero.rom")));
       return dir.PathOf("zero.rom");
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(NotRegularFiles, RomLoaderRefusalTest, ::testing::ValuesIn(kNotAFile),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(RomLoaderTest, LoadsAReadOnlyFile) {
  const std::vector<std::uint8_t> bytes = Pattern(600, 3);
  const std::string path = dir.WriteFile("read-only.rom", bytes);
  std::filesystem::permissions(FromUtf8(path), std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
  loader.Load(path);
  EXPECT_EQ(view.status, kTextFileChosen);
  EXPECT_TRUE(ImageHolds(state, bytes));
  ExpectClosed();
  // Windows will not remove a read-only file with its folder.
  std::filesystem::permissions(FromUtf8(path), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

TEST_F(RomLoaderTest, LoadsAFileWithACyrillicName) {
  const std::vector<std::uint8_t> bytes = Pattern(300, 4);
  const std::string path = dir.WriteFile("образ.rom", bytes);
  loader.Load(path);
  EXPECT_EQ(view.status, kTextFileChosen);
  EXPECT_EQ(state.RomFileName, path);
  EXPECT_TRUE(ImageHolds(state, bytes));
}

#ifndef _WIN32
TEST_F(RomLoaderTest, FollowsALinkToARegularFile) {
  const std::vector<std::uint8_t> bytes = Pattern(257, 5);
  const std::string target = dir.WriteFile("target.rom", bytes);
  std::filesystem::create_symlink(FromUtf8(target), FromUtf8(dir.PathOf("link.rom")));
  loader.Load(dir.PathOf("link.rom"));
  EXPECT_EQ(view.status, kTextFileChosen);
  EXPECT_EQ(state.BlockTotal, 2);
  EXPECT_TRUE(ImageHolds(state, bytes));
}
#endif

// Sizes that a 32-bit size would see as small: 4 GiB + 100 wraps to 100.
TEST_F(RomLoaderTest, RefusesAHugeFileWithoutReadingIt) {
  for (const std::uintmax_t size : {std::uintmax_t{3} << 30, (std::uintmax_t{1} << 32) + 100}) {
    SCOPED_TRACE(size);
    const std::string path = dir.PathOf("huge.rom");
    dir.WriteFile("huge.rom", {});
    std::filesystem::resize_file(FromUtf8(path), size);  // sparse: nothing is written
    state.ReadyMask = 0x0F;

    loader.Load(path);

    EXPECT_EQ(view.status, kTextFileTooLarge);
    EXPECT_EQ(state.ReadyMask, 0x07);
    EXPECT_EQ(files.readCalls, 0);
    EXPECT_TRUE(ImageHolds(state, {}));
    ExpectClosed();
  }
}

// A file whose bytes do not match the size its handle gave: it shrank or grew between the size
// and the read, or a kernel file reports a size it does not hold. Either way it is no image, and
// the earlier one is gone, since reading it has written over it.
struct MismatchCase {
  const char* what;
  std::size_t bytesOnDisk;
  std::optional<std::int64_t> sizeSeen;  // what Size reports instead of the real size
  std::optional<std::size_t> resizeTo;   // the file on disk is cut or grown to this after Size
  std::int32_t romFileSize;
};

void PrintTo(const MismatchCase& c, std::ostream* out) { *out << c.what; }

class RomLoaderMismatchTest : public RomLoaderTest,
                              public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(RomLoaderMismatchTest, IsNoImageAndLeavesNone) {
  const MismatchCase c = GetParam();
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", Pattern(1000, 1)));
  ASSERT_EQ(state.ReadyMask, 0x0F);
  const std::string path = dir.WriteFile("second.rom", Pattern(c.bytesOnDisk, 6));
  files.sizeOverride = c.sizeSeen;
  if (c.resizeTo) {
    files.afterSize = [&] {
      if (*c.resizeTo > c.bytesOnDisk) {
        dir.WriteFile("second.rom", Pattern(*c.resizeTo, 6));  // the same file, rewritten longer
      } else {
        std::filesystem::resize_file(FromUtf8(path), *c.resizeTo);
      }
    };
  }
  view.dialogFileName = "typed.rom";
  seen.reset();
  files.reach = 0;

  loader.Load(path);

  EXPECT_EQ(view.status, kTextFileNotOpened);
  EXPECT_FALSE(state.ImageLoaded);
  EXPECT_EQ(state.ReadyMask, 0x07);
  EXPECT_FALSE(seen) << "the link must not start on a file that is no image";
  EXPECT_TRUE(ImageHolds(state, {}));
  EXPECT_EQ(state.BlockTotal, 0);
  EXPECT_EQ(state.RomFileName, "");
  EXPECT_EQ(state.RomFileSize, c.romFileSize);
  EXPECT_EQ(view.dialogFileName, "typed.rom");
  // Never read past the size into the image: one byte beyond it only tells that more is there.
  EXPECT_LE(files.reach, static_cast<std::size_t>(c.romFileSize) + 1);
  ExpectClosed();
}

INSTANTIATE_TEST_SUITE_P(
    SizeAndBytes, RomLoaderMismatchTest,
    ::testing::Values(MismatchCase{"ShrankBeforeTheRead", 500, std::nullopt, 100, 500},
                      MismatchCase{"GrewBeforeTheRead", 100, std::nullopt, 500, 100},
                      MismatchCase{"ReportsMoreThanItHolds", 23, 4096, std::nullopt, 4096},
                      MismatchCase{"ReportsLessThanItHolds", 500, 100, std::nullopt, 100},
                      MismatchCase{"ReportsEmptyButHoldsBytes", 40, 0, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.what); });

#ifdef __linux__
// Kernel files give sizes they do not hold: sysfs reports 4096, procfs 0.
TEST_F(RomLoaderTest, KernelFilesThatHoldOtherThanTheirSizeAreNoImage) {
  const char* const candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled",
                                    "/sys/kernel/uevent_seqnum", "/sys/power/state",
                                    "/proc/self/status", "/proc/version"};
  int tried = 0;
  for (const char* path : candidates) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    SCOPED_TRACE(path);
    ++tried;
    state.ReadyMask = 0x07;
    loader.Load(dir.WriteFile("first.rom", Pattern(1000, 1)));
    ASSERT_EQ(view.status, kTextFileChosen);

    loader.Load(std::string(path));

    EXPECT_EQ(view.status, kTextFileNotOpened);
    EXPECT_FALSE(state.ImageLoaded);
    EXPECT_EQ(state.ReadyMask, 0x07);
    EXPECT_TRUE(ImageHolds(state, {}));
    ExpectClosed();
  }
  if (tried == 0) GTEST_SKIP() << "no sysfs or procfs file here";
}
#endif

TEST_F(RomLoaderTest, GathersAFileThatArrivesInSmallPieces) {
  const std::vector<std::uint8_t> bytes = Pattern(1000, 7);
  files.maxChunk = 7;
  loader.Load(dir.WriteFile("pieces.rom", bytes));
  EXPECT_TRUE(ImageHolds(state, bytes));
  EXPECT_GE(files.readCalls, 143);
}

// A load ended by an error. Before it: a 1000-byte image (4 blocks) was loaded, then a cancel
// cleared bit 3, a transfer moved ImageOffset, and the operator typed a name into the dialog.
// An error in opening, sizing or reading the new file leaves no image: the operator asked for
// that file, and the earlier one must not go out in its place.
enum class ImageAfter { Earlier, New, None };

struct FailureCase {
  const char* what;
  FailAt fail;
  std::int32_t fileSize;
  ImageAfter image;
  std::int32_t romFileSize;
  std::uint8_t readyMask;
  std::uint8_t blockTotal;
  std::int32_t imageOffset;
  const char* status;  // nullptr: the panel keeps its earlier text
  bool nameKept;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

class RomLoaderFailureTest : public RomLoaderTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RomLoaderFailureTest, EndsTheLoadWhereItFailed) {
  const FailureCase c = GetParam();
  const std::vector<std::uint8_t> first = Pattern(1000, 1);
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", first));
  loader.Load(std::nullopt);
  ASSERT_EQ(state.ReadyMask, 0x07);
  state.ImageOffset = 512;
  view.status = "earlier text";
  view.dialogFileName = "typed.rom";
  const std::vector<std::uint8_t> bytes = Pattern(static_cast<std::size_t>(c.fileSize), 2);
  const std::string path = dir.WriteFile("second.rom", bytes);
  files.fail = c.fail;
  files.readFailsAfter = 256;

  try {
    loader.Load(path);
    ADD_FAILURE() << "the load did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 c.fail == FailAt::MarkReady ? "List index out of bounds (0)" : kFailText);
  }

  EXPECT_EQ(state.RomFileName, c.nameKept ? path : "");
  EXPECT_EQ(state.RomFileSize, c.romFileSize);
  EXPECT_EQ(state.ReadyMask, c.readyMask);
  EXPECT_EQ(state.BlockTotal, c.blockTotal);
  EXPECT_EQ(state.ImageOffset, c.imageOffset);
  EXPECT_EQ(view.status, c.status != nullptr ? c.status : "earlier text");
  EXPECT_EQ(view.dialogFileName, "typed.rom");
  EXPECT_EQ(state.ImageLoaded, c.image != ImageAfter::None);
  switch (c.image) {
    case ImageAfter::Earlier:
      EXPECT_TRUE(ImageHolds(state, first));
      break;
    case ImageAfter::New:
      EXPECT_TRUE(ImageHolds(state, bytes));
      break;
    case ImageAfter::None:
      EXPECT_TRUE(ImageHolds(state, {}));
      break;
  }
  ExpectClosed();
}

constexpr const char* kRefused = "Файл НЕ Открыт! - отмена.";

INSTANTIATE_TEST_SUITE_P(
    Errors, RomLoaderFailureTest,
    ::testing::Values(
        FailureCase{"Open", FailAt::Open, 600, ImageAfter::None, 1000, 0x07, 0, 0, kRefused, false},
        FailureCase{"Size", FailAt::Size, 600, ImageAfter::None, 1000, 0x07, 0, 0, kRefused, false},
        FailureCase{"Read", FailAt::Read, 600, ImageAfter::None, 600, 0x07, 0, 0, kRefused, false},
        FailureCase{"MarkReady", FailAt::MarkReady, 600, ImageAfter::New, 600, 0x0F, 3, 0, nullptr,
                    true},
        // The file is read aside and closed before anything is put in place: a close that fails
        // fails the read, so it leaves no image, as a failed read does.
        FailureCase{"Close", FailAt::Close, 600, ImageAfter::None, 600, 0x07, 0, 0, kRefused,
                    false},
        FailureCase{"CloseTooLarge", FailAt::Close, 48896, ImageAfter::None, 48896, 0x07, 0, 0,
                    kRefused, false}),
    [](const auto& info) { return std::string(info.param.what); });

// Counts what a link sends on each port: enough to see whether frames go out.
class CountingSink : public PortSink {
 public:
  std::vector<std::uint8_t> port6;
  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override {
    if (port == 6) port6.insert(port6.end(), bytes.begin(), bytes.end());
  }
};

class NoStatus : public StatusView {
 public:
  std::vector<std::string> texts;
  void SetStatusText(std::string_view utf8) override { texts.emplace_back(utf8); }
};

// After a load that failed, the next loader that runs its handshake gets the first replies and
// nothing of the earlier image; after the next good load it gets that one whole.
TEST_F(RomLoaderTest, AfterAFailedLoadTheLinkSendsNoFrameUntilTheNextGoodLoad) {
  CountingSink sink;
  NoStatus status;
  LvsLink link(state, sink, status);
  const auto transfer = [&] {
    link.InitLVS();
    sink.port6.clear();
    for (int t = 1; t <= 4 + 351; ++t) {
      state.InByte5 = 0;
      link.Read_PU(5);
    }
  };
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", Pattern(200, 1)));
  files.fail = FailAt::Read;
  files.readFailsAfter = 100;
  EXPECT_THROW(loader.Load(dir.WriteFile("second.rom", Pattern(200, 2))), std::runtime_error);

  transfer();
  EXPECT_EQ(sink.port6, std::vector<std::uint8_t>{0x55});
  EXPECT_TRUE(status.texts.empty());

  files.fail = FailAt::Nothing;
  loader.Load(dir.WriteFile("third.rom", Pattern(200, 3)));
  transfer();
  EXPECT_EQ(sink.port6.size(), 1u + 9u * 39u);
  EXPECT_EQ(status.texts, std::vector<std::string>{std::string(kTextFileSent)});
}

#ifndef _WIN32
// Opens the FIFO for writing and closes it again, so that a reader held in its open goes on.
void ReleaseFifoReaders(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

// Runs work on a thread of its own and waits for it with a bound only a hang reaches; a load
// held in a FIFO's open is let go so that the test ends either way.
bool EndsInTime(const std::function<void()>& work, const std::string& fifo,
                std::atomic<bool>& abandon) {
  auto done = std::async(std::launch::async, work);
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  abandon = !ended;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ReleaseFifoReaders(fifo);
  }
  done.get();
  return ended;
}

TEST_F(RomLoaderTest, AFifoRenamedInAfterThePathTestIsRefusedWithoutWaiting) {
  const std::vector<std::uint8_t> first = Pattern(1000, 1);
  state.ReadyMask = 0x07;
  loader.Load(dir.WriteFile("first.rom", first));
  const std::string path = dir.WriteFile("image.rom", Pattern(300, 2));
  const std::string fifo = dir.PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files.afterPathCheck = [&] {
    if (::rename(fifo.c_str(), path.c_str()) != 0) throw std::runtime_error("rename failed");
  };
  view.dialogFileName = "typed.rom";
  log.clear();

  std::atomic<bool> abandon = false;
  std::string error;
  const bool ended = EndsInTime(
      [&] {
        try {
          loader.Load(path);
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      path, abandon);

  ASSERT_TRUE(ended) << "the load waited in the FIFO's open for a writer";
  EXPECT_EQ(error, "");
  EXPECT_THAT(log, ElementsAre("IsRegularFile " + path, "Open " + path, "IsOpenRegularFile",
                               "Close", "status Файл НЕ Открыт! - отмена."));
  EXPECT_EQ(state.ReadyMask, 0x07);
  EXPECT_EQ(state.RomFileName, "");
  EXPECT_EQ(view.dialogFileName, "typed.rom");
  // Refused before a byte was read: the earlier image stays, as after a cancel.
  EXPECT_TRUE(state.ImageLoaded);
  EXPECT_TRUE(ImageHolds(state, first));
  EXPECT_EQ(state.BlockTotal, 4);
  ExpectClosed();
}

// Another program swaps a FIFO and a regular file under the chosen name as fast as it can; every
// load ends, either with the file's bytes or refused.
TEST_F(RomLoaderTest, ARenameLoopOfAFifoAndAFileNeverHoldsTheLoad) {
  const std::vector<std::uint8_t> bytes = Pattern(700, 3);
  const std::string regular = dir.WriteFile("regular.keep", bytes);
  const std::string fifo = dir.PathOf("fifo.keep");
  const std::string path = dir.PathOf("image.rom");
  const std::string spare = dir.PathOf("spare");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::link(regular.c_str(), path.c_str()), 0);

  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread renamer([&] {
    for (bool toFifo = true; !stop; toFifo = !toFifo) {
      ::unlink(spare.c_str());
      if (::link((toFifo ? fifo : regular).c_str(), spare.c_str()) == 0 &&
          ::rename(spare.c_str(), path.c_str()) == 0) {
        ++swaps;
      }
    }
  });

  constexpr int kLoads = 3000;
  int loaded = 0;
  int refused = 0;
  std::vector<std::string> wrong;  // the first few outcomes that are neither
  std::atomic<bool> abandon = false;
  const bool ended = EndsInTime(
      [&] {
        for (int i = 0; i < kLoads && !abandon; ++i) {
          log.clear();
          try {
            loader.Load(path);
          } catch (const std::exception& e) {
            if (wrong.size() < 5) wrong.push_back(std::string("error: ") + e.what());
            continue;
          }
          if (view.status == kTextFileChosen && ImageHolds(state, bytes) && state.BlockTotal == 3) {
            ++loaded;
          } else if (view.status == kTextFileNotOpened) {
            ++refused;
          } else if (wrong.size() < 5) {
            wrong.push_back("status " + view.status);
          }
        }
      },
      fifo, abandon);
  stop = true;
  renamer.join();

  ASSERT_TRUE(ended) << "a load waited in the FIFO's open for a writer, after " << loaded
                     << " loads and " << refused << " refusals";
  EXPECT_EQ(loaded + refused, kLoads) << ::testing::PrintToString(wrong);
  EXPECT_GT(swaps.load(), 0);
  ExpectClosed();
  RecordProperty("loaded", loaded);
  RecordProperty("refused", refused);
}
#endif

}  // namespace
