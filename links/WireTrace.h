// The trace of the wire written to a file: the link thread hands each event to a bounded ring
// without waiting, allocating or taking a lock, and a writer thread of the trace's own drains it
// into text lines (TraceFormat). A full ring drops events and the trace says how many where it
// happened; a file that cannot be written is reported once and tracing stops; the link goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WireTap.h"

class WireTrace final : public WireTap {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{4} << 20;
  // Told once, on the writer's thread, with the whole text for the log.
  using FailureReport = std::function<void(const std::string& text)>;

  struct Options {
    std::size_t capacity = kDefaultCapacity;
    std::string program;        // named in the trace's first comment
    bool writerPaused = false;  // tests: nothing is drained until Resume
    std::chrono::milliseconds drainEvery{10};
  };

  // Opens (replaces) the file; nullptr with why set when it cannot be made.
  static std::unique_ptr<WireTrace> Open(const std::filesystem::path& path, Options options,
                                         FailureReport onFailure, std::string& why);
  // Drains what is left, writes the end line and closes the file. The tap must no longer be
  // installed on the link (LinkLoop::SetTap(nullptr) on the link thread, first).
  ~WireTrace();
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  void Resume();
  // Whether the writer has taken everything handed to it so far (tests).
  bool Drained() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
  }
  // Whether writing failed (tracing then stopped).
  bool Failed() const { return m_failed.load(std::memory_order_acquire); }

  // WireTap, on the link thread.
  void Connected(const Client& client) override;
  void Disconnected(const Client& client, TraceEnd why) override;
  void Refused(std::uint8_t port) override;
  void Received(const Client& client, std::span<const std::uint8_t> bytes) override;
  void ReceivedCount(const Client& client, std::size_t count) override;
  void Sent(const Client& client, std::span<const std::uint8_t> bytes) override;

 private:
  struct Record;

  WireTrace(const std::filesystem::path& path, std::FILE* file, Options options,
            FailureReport onFailure);
  void Push(TraceKind kind, std::uint8_t port, const Client* client, TraceEnd why,
            std::int64_t count, std::span<const std::uint8_t> bytes);
  bool Put(const Record& head, std::span<const std::uint8_t> bytes);
  void WriterLoop();
  // Formats every published record; false when there was none.
  bool Drain();
  bool WriteOut();
  void Fail(const std::string& reason);

  const std::filesystem::path m_path;
  std::FILE* m_file;
  const Options m_options;
  FailureReport m_onFailure;
  const std::chrono::steady_clock::time_point m_start;

  // The ring: written by the link thread up to m_head, read by the writer up to m_tail.
  std::vector<std::uint8_t> m_ring;
  std::atomic<std::uint64_t> m_head{0};
  std::atomic<std::uint64_t> m_tail{0};
  std::atomic<std::int64_t> m_dropped{0};  // written by the link thread only
  std::atomic<bool> m_failed{false};

  std::string m_text;  // the writer's
  std::mutex m_wake;
  std::condition_variable m_wakeUp;
  bool m_stopping = false;  // under m_wake
  bool m_paused = false;    // under m_wake
  std::thread m_writer;
};
