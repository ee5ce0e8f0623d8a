// The limit of this machine: a minimal responder on plain POSIX sockets that answers each zero byte
// on port 5 with the same bytes, in the same order across ports, as the controller does. The
// answers are recorded once at start-up from the protocol core; answering is pure replay.
//
// By default the answers to all the triggers of one receive are put together the way the
// controller may send them: consecutive runs to one port joined into one send, the ports in the
// order the runs were issued (a frame trigger: its reply pair on port 5, the frame on port 6, then
// its 39 pairs on port 5). In lock-step each receive holds one trigger, so this is one send per
// run of a port per trigger. --per-trigger joins only within a trigger; --per-run sends each run
// the core made on its own (e.g. 42 sends for a frame and its pairs).
//
//   lvs-reference-responder IMAGE.rom [PORT_BASE] [--per-trigger|--per-run]
//   (PORT_BASE 30360 by default; on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
    std::fprintf(
        stderr, "usage: lvs-reference-responder IMAGE.rom [PORT_BASE] [--per-trigger|--per-run]\n");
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
  const bool perRun = how == "--per-run";
  const bool perChunk = !perRun && how != "--per-trigger";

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
  if (!perRun) {
    init = joined(init);
    for (auto& trigger : triggers) trigger = joined(trigger);
  }
  // After the end the controller answers every further trigger with one pair.
  const std::vector<std::uint8_t> pair(state->StrobePair.begin(), state->StrobePair.end());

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

  // What one receive's triggers bring, in issue order, cut where the port changes. A piece of one
  // run (always so in lock-step) is sent from where it was recorded; only joined runs are copied.
  struct Piece {
    std::uint8_t port;
    std::size_t end;  // in runs
  };
  std::vector<const Run*> outRuns;
  std::vector<Piece> outPieces;
  std::vector<std::uint8_t> joinedBytes;
  outRuns.reserve(1 << 16);
  outPieces.reserve(1 << 12);
  joinedBytes.reserve(1 << 20);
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
    outRuns.push_back(&run);
    if (!outPieces.empty() && outPieces.back().port == run.port) {
      outPieces.back().end = outRuns.size();
    } else {
      outPieces.push_back({run.port, outRuns.size()});
    }
    if (!perChunk) flush();
  };
  const Run pairRun{5, pair};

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
    flush();
  }
}
