// How much memory the test process holds, for checks that a flood leaves it flat.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LVS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LVS_UNDER_SANITIZER 1
#endif
#endif

#ifdef LVS_UNDER_SANITIZER
#include <cstddef>
// The sanitizer runtime's own, declared here: GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes resident (VmRSS of /proc/self/status), or -1 where there is no such file. Under
// AddressSanitizer freed memory waits in its quarantine, and ThreadSanitizer's shadow and trace
// memory grow as the run goes on: both inflate RSS, so the allocator's live bytes stand in there.
inline std::int64_t HeldBytes() {
#ifdef LVS_UNDER_SANITIZER
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;  // in kB
  }
  return -1;
#endif
}

inline constexpr std::int64_t kMiB = 1024 * 1024;
