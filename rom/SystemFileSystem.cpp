#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "RomFileSystem.h"

#ifdef _WIN32
#include <share.h>
#endif

namespace {

// The dialog hands over UTF-8; on Windows a narrow path would be read in the ANSI code page.
std::filesystem::path FromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

[[noreturn]] void ThrowErrno(int error) {
  throw std::runtime_error(
      std::error_code(error != 0 ? error : EIO, std::generic_category()).message());
}

class SystemFile : public RomFileHandle {
 public:
  SystemFile(std::FILE* file, std::filesystem::path path) : m_file(file), m_path(std::move(path)) {}
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  ~SystemFile() override {
    if (m_file != nullptr) std::fclose(m_file);
  }

  std::FILE* m_file = nullptr;
  std::filesystem::path m_path;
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
    // The loader opens only what IsRegularFile accepted, so this cannot wait on a FIFO's writer.
    std::filesystem::path native = FromUtf8(path);
    errno = 0;
#ifdef _WIN32
    std::FILE* file = _wfsopen(native.c_str(), L"rb", _SH_DENYNO);
#else
    std::FILE* file = std::fopen(native.c_str(), "rb");
#endif
    if (file == nullptr) ThrowErrno(errno);
    return std::make_unique<SystemFile>(file, std::move(native));
  }

  std::int64_t Size(RomFileHandle& file) override {
    // Standard C++ has no 64-bit size of an open FILE (ftell is 32-bit on Windows), so ask by
    // path; the loader never reads past this size, whatever the file does meanwhile.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(Own(file).m_path, error);
    if (error) throw std::runtime_error(error.message());
    constexpr auto kMax = static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(size > kMax ? kMax : size);
  }

  std::size_t Read(RomFileHandle& file, std::uint8_t* into, std::size_t count) override {
    std::FILE* stream = Own(file).m_file;
    errno = 0;
    const std::size_t got = std::fread(into, 1, count, stream);
    if (got < count && std::ferror(stream) != 0) ThrowErrno(errno);
    return got;
  }

  void Close(RomFileHandle& file) override {
    std::FILE* stream = std::exchange(Own(file).m_file, nullptr);
    if (stream == nullptr) return;
    errno = 0;
    if (std::fclose(stream) != 0) ThrowErrno(errno);
  }
};

}  // namespace

std::unique_ptr<RomFileSystem> MakeSystemFileSystem() {
  return std::make_unique<SystemFileSystem>();
}
