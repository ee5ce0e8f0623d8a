// A fresh folder under the system's temporary folder for one test, removed with its contents at the
// end; paths go in and out as UTF-8, as the loader sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

std::filesystem::path FromUtf8(const std::string& utf8);
std::string ToUtf8(const std::filesystem::path& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // UTF-8 path of name inside the folder; nothing is created.
  std::string PathOf(const std::string& name) const;
  // Creates the file name with exactly these bytes and returns its UTF-8 path.
  std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::filesystem::path m_path;
};

// size bytes that differ from those of any other seed at every index.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed);
