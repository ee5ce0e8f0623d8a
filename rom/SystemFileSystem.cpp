#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "RomFileSystem.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "WindowsErrorText.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {

// The dialog hands over UTF-8; on Windows a narrow path would be read in the ANSI code page.
std::filesystem::path FromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The path as the system writes it, for messages.
std::string Shown(const std::filesystem::path& native) {
  std::filesystem::path shown = native;
  shown.make_preferred();
  const std::u8string utf8 = shown.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// As the system's own open error reads: which file, and the system's reason in its words.
[[noreturn]] void ThrowOpenError(const std::filesystem::path& native, const std::string& reason) {
  throw std::runtime_error("Cannot open file \"" + Shown(native) + "\". " + reason);
}

[[noreturn]] void ThrowErrno(int error) {
  throw std::runtime_error(
      std::error_code(error != 0 ? error : EIO, std::generic_category()).message());
}

// What the loader needs of one open descriptor: its type and size, as the descriptor itself
// reports them, never the path, which may name something else by now.
struct OpenFileInfo {
  bool regular = false;
  std::int64_t size = 0;
};

#ifdef _WIN32

std::string SystemMessage(DWORD error) {
  std::string text = WindowsErrorText(error);
  return text.empty() ? "Error " + std::to_string(error) + "." : text;
}

int OpenDescriptor(const std::filesystem::path& native) {
  // CreateFileW never waits on a pipe; sharing everything lets others read and write meanwhile.
  // Its own error names the reason, as "being used by another process", which errno would not.
  const HANDLE handle = ::CreateFileW(native.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowOpenError(native, SystemMessage(::GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    ThrowErrno(errno);
  }
  return fd;
}

OpenFileInfo InfoOf(int fd) {
  struct _stat64 info {};
  errno = 0;
  if (_fstat64(fd, &info) != 0) ThrowErrno(errno);
  // _fstat64 asks GetFileType: pipes and character devices are not _S_IFREG.
  return {(info.st_mode & _S_IFMT) == _S_IFREG, static_cast<std::int64_t>(info.st_size)};
}

std::size_t ReadDescriptor(int fd, std::uint8_t* into, std::size_t count) {
  const auto chunk = static_cast<unsigned>(std::min<std::size_t>(count, INT_MAX));
  errno = 0;
  const int got = _read(fd, into, chunk);
  if (got < 0) ThrowErrno(errno);
  return static_cast<std::size_t>(got);
}

void CloseDescriptor(int fd) {
  errno = 0;
  if (_close(fd) != 0) ThrowErrno(errno);
}

#else

int OpenDescriptor(const std::filesystem::path& native) {
  // O_NONBLOCK: a FIFO renamed into place after the path was checked must not hold the window's
  // thread until a writer comes. A regular file reads the same with it.
  int fd = -1;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    ThrowOpenError(native, std::strerror(error) + std::string("."));
  }
  return fd;
}

OpenFileInfo InfoOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowErrno(errno);
  return {S_ISREG(info.st_mode), static_cast<std::int64_t>(info.st_size)};
}

std::size_t ReadDescriptor(int fd, std::uint8_t* into, std::size_t count) {
  const std::size_t chunk =
      std::min<std::size_t>(count, static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()));
  ssize_t got = -1;
  do {
    got = ::read(fd, into, chunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0) ThrowErrno(errno);
  return static_cast<std::size_t>(got);
}

void CloseDescriptor(int fd) {
  // After EINTR the descriptor is gone all the same (Linux); calling close again could close
  // another thread's new descriptor.
  if (::close(fd) != 0 && errno != EINTR) ThrowErrno(errno);
}

#endif

class SystemFile : public RomFileHandle {
 public:
  explicit SystemFile(int fd) : m_fd(fd) {}
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  ~SystemFile() override {
    if (m_fd >= 0) {
      try {
        CloseDescriptor(m_fd);
      } catch (...) {
      }
    }
  }

  int m_fd = -1;
};

SystemFile& Own(RomFileHandle& file) { return dynamic_cast<SystemFile&>(file); }

class SystemFileSystem : public RomFileSystem {
 public:
  bool IsRegularFile(const std::string& path) override {
    // A path that cannot even be looked at names no file the tool could load.
    std::error_code error;
    return std::filesystem::is_regular_file(FromUtf8(path), error);
  }

  std::unique_ptr<RomFileHandle> Open(const std::string& path) override {
    return std::make_unique<SystemFile>(OpenDescriptor(FromUtf8(path)));
  }

  bool IsOpenRegularFile(RomFileHandle& file) override { return InfoOf(Own(file).m_fd).regular; }

  std::int64_t Size(RomFileHandle& file) override {
    const std::int64_t size = InfoOf(Own(file).m_fd).size;
    return size < 0 ? 0 : size;
  }

  std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) override {
    return ReadDescriptor(Own(file).m_fd, into, count);
  }

  void Close(RomFileHandle& file) override {
    const int fd = std::exchange(Own(file).m_fd, -1);
    if (fd >= 0) CloseDescriptor(fd);
  }
};

}  // namespace

std::unique_ptr<RomFileSystem> MakeSystemFileSystem() {
  return std::make_unique<SystemFileSystem>();
}
