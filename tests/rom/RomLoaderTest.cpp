#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RomLoader.h"
#include "TempDir.h"

#ifndef _WIN32
#include <sys/stat.h>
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
  int opened = 0;
  int closed = 0;
  int readCalls = 0;
  std::size_t requested = 0;

  bool IsRegularFile(const std::string& path) override {
    m_log.push_back("IsRegularFile " + path);
    return m_real->IsRegularFile(path);
  }
  std::unique_ptr<RomFileHandle> Open(const std::string& path) override {
    m_log.push_back("Open " + path);
    if (fail == FailAt::Open) throw std::runtime_error(kFailText);
    auto file = m_real->Open(path);
    ++opened;
    m_delivered = 0;
    return file;
  }
  std::int64_t Size(RomFileHandle& file) override {
    m_log.push_back("Size");
    if (fail == FailAt::Size) throw std::runtime_error(kFailText);
    return sizeOverride.value_or(m_real->Size(file));
  }
  std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) override {
    ++readCalls;
    requested += count;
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
  bool fileOpen = false;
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

// newer written over the start of older, as a shorter load leaves the image.
std::vector<std::uint8_t> Overlay(std::vector<std::uint8_t> older,
                                  const std::vector<std::uint8_t>& newer) {
  if (older.size() < newer.size()) older.resize(newer.size());
  std::copy(newer.begin(), newer.end(), older.begin());
  return older;
}

class RomLoaderTest : public ::testing::Test {
 protected:
  // Stands in for the port links' MarkReady: sets the bit, then fails if asked to, as a send of
  // InitLVS would.
  void MarkReady(std::uint8_t bit) {
    log.push_back("markReady " + std::to_string(bit));
    seen = SeenByMarkReady{
        bit, state.ImageOffset, state.BlockTotal, state.RomFile != nullptr,
        std::vector<std::uint8_t>(state.RomImage.begin(), state.RomImage.begin() + 1000)};
    state.ReadyMask = static_cast<std::uint8_t>(state.ReadyMask | bit);
    if (files.fail == FailAt::MarkReady) throw std::runtime_error("List index out of bounds (0)");
  }

  void ExpectClosed() {
    EXPECT_EQ(files.closed, files.opened);
    EXPECT_EQ(state.RomFile, nullptr);
  }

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
  state.ReadyMask = c.accepted ? 0x02 : 0x0A;
  state.ImageOffset = 123;
  state.BlockTotal = 9;

  loader.Load(path);

  EXPECT_EQ(state.RomFileSize, c.size);
  EXPECT_TRUE(view.dialogFileName.empty());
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
    EXPECT_TRUE(ImageHolds(state, {}));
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

  EXPECT_THAT(log, ElementsAre("IsRegularFile " + path, "Open " + path, "Size", "markReady 8",
                               "status Файл выбран", "Close", "clearDialog"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->bit, 8);
  EXPECT_EQ(seen->imageOffset, 0);
  EXPECT_EQ(seen->blockTotal, 9) << "BlockTotal must be set after the link is started";
  EXPECT_TRUE(seen->fileOpen);
  EXPECT_EQ(seen->imageHead, bytes);
  EXPECT_EQ(state.BlockTotal, 4);
}

TEST_F(RomLoaderTest, TooLargeLoadRunsItsStepsInOrder) {
  const std::string path = dir.WriteFile("big.rom", Pattern(48896, 1));
  loader.Load(path);
  EXPECT_THAT(log, ElementsAre("IsRegularFile " + path, "Open " + path, "Size",
                               "status Размер файла > 48КБ!", "Close", "clearDialog"));
}

TEST_F(RomLoaderTest, ShorterImageLeavesTheLongerOnesTail) {
  const std::vector<std::uint8_t> first = Pattern(1000, 1);
  const std::vector<std::uint8_t> second = Pattern(300, 2);
  loader.Load(dir.WriteFile("first.rom", first));
  loader.Load(dir.WriteFile("second.rom", second));

  EXPECT_TRUE(ImageHolds(state, Overlay(first, second)));
  EXPECT_EQ(state.BlockTotal, 2);
  EXPECT_EQ(state.RomFileSize, 300);
  EXPECT_EQ(state.RomFileName, dir.PathOf("second.rom"));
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

TEST_F(RomLoaderTest, NeverReadsPastTheSizeFoundWhenTheFileGrows) {
  const std::vector<std::uint8_t> bytes = Pattern(500, 6);
  files.sizeOverride = 100;  // the file had 100 bytes when its size was taken
  loader.Load(dir.WriteFile("growing.rom", bytes));

  EXPECT_LE(files.requested, 100u);
  EXPECT_TRUE(ImageHolds(state, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100)));
  EXPECT_EQ(state.BlockTotal, 1);
  EXPECT_EQ(view.status, kTextFileChosen);
}

TEST_F(RomLoaderTest, StopsAtTheEndOfAFileThatShrank) {
  const std::vector<std::uint8_t> bytes = Pattern(100, 6);
  files.sizeOverride = 500;
  loader.Load(dir.WriteFile("shrunk.rom", bytes));

  EXPECT_TRUE(ImageHolds(state, bytes));
  EXPECT_EQ(state.RomFileSize, 500);
  EXPECT_EQ(view.status, kTextFileChosen);
  ExpectClosed();
}

TEST_F(RomLoaderTest, GathersAFileThatArrivesInSmallPieces) {
  const std::vector<std::uint8_t> bytes = Pattern(1000, 7);
  files.maxChunk = 7;
  loader.Load(dir.WriteFile("pieces.rom", bytes));
  EXPECT_TRUE(ImageHolds(state, bytes));
  EXPECT_GE(files.readCalls, 143);
}

// A load ended by an error. Before it: a 1000-byte image (4 blocks) was loaded, then a cancel
// cleared bit 3, a transfer moved ImageOffset, and the operator typed a name into the dialog.
struct FailureCase {
  const char* what;
  FailAt fail;
  std::int32_t fileSize;
  std::size_t newBytesStored;  // of the new file, in front of the old image's remaining bytes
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
  EXPECT_TRUE(ImageHolds(
      state, Overlay(first, std::vector<std::uint8_t>(
                                bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(c.newBytesStored)))));
  ExpectClosed();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RomLoaderFailureTest,
    ::testing::Values(
        FailureCase{"Open", FailAt::Open, 600, 0, 1000, 0x07, 4, 512, nullptr, true},
        FailureCase{"Size", FailAt::Size, 600, 0, 1000, 0x07, 4, 512, nullptr, true},
        FailureCase{"Read", FailAt::Read, 600, 256, 600, 0x07, 4, 512, nullptr, true},
        FailureCase{"MarkReady", FailAt::MarkReady, 600, 600, 600, 0x0F, 4, 0, nullptr, true},
        FailureCase{"Close", FailAt::Close, 600, 600, 600, 0x0F, 3, 0, "Файл выбран", true},
        FailureCase{"CloseTooLarge", FailAt::Close, 48896, 0, 48896, 0x07, 4, 512,
                    "Размер файла > 48КБ!", false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
