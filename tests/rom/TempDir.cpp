/*
 * Takes and returns names as UTF-8 strings but works on filesystem paths inside. The constructor
 * settles m_path, under which PathOf and WriteFile resolve their names and which the destructor
 * removes. Pattern makes repeatable bytes for tests to write and compare.
 */
#include "TempDir.h"

#include <fstream>
#include <random>
#include <stdexcept>

std::filesystem::path FromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ToUtf8(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("lvs-rom-test-" + std::to_string(random()));
    // False means the folder already exists, so another random name is tried and a folder of
    // someone else's is never adopted; other failures throw.
    if (std::filesystem::create_directory(candidate)) {
      m_path = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no fresh temporary folder");
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::PathOf(const std::string& name) const {
  return ToUtf8(m_path / FromUtf8(name));
}

std::string TempDir::WriteFile(const std::string& name,
                               const std::vector<std::uint8_t>& bytes) const {
  const std::filesystem::path path = m_path / FromUtf8(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a late write error, besides a
  // failed open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + ToUtf8(path));
  return ToUtf8(path);
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Wraps modulo 256: with seed 2, index 36 gives 254 and index 37 gives 5.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}
