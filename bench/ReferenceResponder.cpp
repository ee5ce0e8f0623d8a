// The limit of this machine: a bare responder on plain POSIX sockets, as a minimal C program
// would be. It blocks in one read on port 5 and answers each zero byte in it with one write per
// port that has bytes for that trigger: all of the trigger's port-5 bytes in one write, then its
// port-6 bytes in one. The answers are recorded once at start-up from the protocol core;
// answering is pure replay, and each port still gets its bytes in the order the core made them.
//
// --as-tool sends the way the controller may instead: the answers to all the triggers of one read
// put together, consecutive runs to one port joined, the ports in the order the runs were made
// (a frame trigger: its reply pair on port 5, the frame on port 6, then its 39 pairs on port 5).
// --per-run sends each run the core made on its own (42 writes for a frame and its pairs).
//
//   lvs-reference-responder IMAGE.rom [PORT_BASE] [--as-tool|--per-run]
//   (PORT_BASE 30360 by default; on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ControllerState.h"
#include "LvsLink.h"

namespace {

struct Run {
  std::uint8_t port;
  std::vector<std::uint8_t> bytes;
};

// Records every run the protocol core sends, grouped by the trigger that caused it.
class Recorder : public PortSink, public StatusView {
 public:
  std::vector<Run>* into = nullptr;
  bool done = false;
  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override {
    into->push_back({port, {bytes.begin(), bytes.end()}});
  }
  void SetStatusText(std::string_view) override { done = true; }
};

int listenOn(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 5) != 0) {
    std::fprintf(stderr, "lvs-reference-responder: cannot listen on 127.0.0.1:%u: %s\n", port,
                 std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// Consecutive runs to one port become one run; the order across ports stays.
std::vector<Run> joined(const std::vector<Run>& runs) {
  std::vector<Run> out;
  for (const Run& run : runs) {
    if (!out.empty() && out.back().port == run.port) {
      out.back().bytes.insert(out.back().bytes.end(), run.bytes.begin(), run.bytes.end());
    } else {
      out.push_back(run);
    }
  }
  return out;
}

// One run per port, the ports in ascending order; each port's bytes keep their order.
std::vector<Run> perPort(const std::vector<Run>& runs) {
  std::vector<Run> out;
  for (std::uint8_t port = 5; port <= 7; ++port) {
    Run all{port, {}};
    for (const Run& run : runs) {
      if (run.port == port) all.bytes.insert(all.bytes.end(), run.bytes.begin(), run.bytes.end());
    }
    if (!all.bytes.empty()) out.push_back(std::move(all));
  }
  return out;
}

void sendRun(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(0);  // the driver has gone
    }
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: lvs-reference-responder IMAGE.rom [PORT_BASE] [--as-tool|--per-run]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<char> image{std::istreambuf_iterator<char>(file), {}};
  if (!file.eof() && !file) {
    std::fprintf(stderr, "lvs-reference-responder: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::uint16_t base = argc > 2 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 30360;
  const std::string_view how = argc > 3 ? std::string_view(argv[3]) : std::string_view();
  if (!how.empty() && how != "--as-tool" && how != "--per-run") {
    std::fprintf(stderr, "lvs-reference-responder: unknown option %s\n", argv[3]);
    return 2;
  }
  const bool asTool = how == "--as-tool";
  const bool perRun = how == "--per-run";

  auto state = std::make_unique<ControllerState>();
  std::memcpy(state->RomImage.data(), image.data(), std::min(image.size(), kRomImageSize));
  state->BlockTotal = static_cast<std::uint8_t>((image.size() + 255) / 256);
  state->ImageLoaded = true;
  Recorder recorder;
  LvsLink link(*state, recorder, recorder);
  std::vector<Run> init;
  recorder.into = &init;
  link.InitLVS();
  std::vector<std::vector<Run>> triggers;
  while (!recorder.done) {
    recorder.into = &triggers.emplace_back();
    state->InByte5 = 0;
    link.Read_PU(5);
  }
  if (asTool) {
    init = joined(init);
    for (auto& trigger : triggers) trigger = joined(trigger);
  } else if (!perRun) {
    init = perPort(init);
    for (auto& trigger : triggers) trigger = perPort(trigger);
  }
  // After the end the controller answers every further trigger with one pair.
  const Run pairRun{5, {state->StrobePair.begin(), state->StrobePair.end()}};

  int listeners[3] = {listenOn(base), listenOn(base + 1), listenOn(base + 2)};
  std::printf("ready\n");
  std::fflush(stdout);
  int clients[3];
  for (int i = 0; i < 3; ++i) {
    clients[i] = ::accept(listeners[i], nullptr, nullptr);
    int one = 1;
    ::setsockopt(clients[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  for (const Run& run : init) sendRun(clients[run.port - 5], run.bytes.data(), run.bytes.size());

  // --as-tool only: what one read's triggers bring, in the order made, cut where the port changes.
  // A piece of one run (always so in lock-step) is sent from where it was recorded.
  struct Piece {
    std::uint8_t port;
    std::size_t end;  // in runs
  };
  std::vector<const Run*> outRuns;
  std::vector<Piece> outPieces;
  std::vector<std::uint8_t> joinedBytes;
  auto flush = [&] {
    std::size_t begin = 0;
    for (const Piece& piece : outPieces) {
      if (piece.end - begin == 1) {
        sendRun(clients[piece.port - 5], outRuns[begin]->bytes.data(),
                outRuns[begin]->bytes.size());
      } else {
        joinedBytes.clear();
        for (std::size_t i = begin; i < piece.end; ++i) {
          joinedBytes.insert(joinedBytes.end(), outRuns[i]->bytes.begin(), outRuns[i]->bytes.end());
        }
        sendRun(clients[piece.port - 5], joinedBytes.data(), joinedBytes.size());
      }
      begin = piece.end;
    }
    outRuns.clear();
    outPieces.clear();
  };
  auto answer = [&](const Run& run) {
    if (!asTool) {
      sendRun(clients[run.port - 5], run.bytes.data(), run.bytes.size());
      return;
    }
    outRuns.push_back(&run);
    if (!outPieces.empty() && outPieces.back().port == run.port) {
      outPieces.back().end = outRuns.size();
    } else {
      outPieces.push_back({run.port, outRuns.size()});
    }
  };
  if (asTool) {
    outRuns.reserve(1 << 16);
    outPieces.reserve(1 << 12);
    joinedBytes.reserve(1 << 20);
  }

  std::size_t next = 0;
  std::uint8_t buffer[16384];  // as much as the controller takes in one read
  for (;;) {
    ssize_t n = ::recv(clients[0], buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != 0) continue;
      if (next < triggers.size()) {
        for (const Run& run : triggers[next]) answer(run);
        ++next;
      } else {
        answer(pairRun);
      }
    }
    if (asTool) flush();
  }
}
