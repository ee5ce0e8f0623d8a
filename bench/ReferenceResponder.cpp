// The limit of this machine: a minimal responder on plain POSIX sockets that answers each zero byte
// on port 5 with the same bytes, in the same order, as the controller does. The answers are
// recorded once at start-up from the protocol core; answering is pure replay with one send() per
// port and trigger, as the controller puts them on the wire (--per-run: one send() per run the
// core made, e.g. 42 for a frame and its pairs).
//
//   lvs-reference-responder IMAGE.rom [PORT_BASE] [--per-run]   (default 30360; on 127.0.0.1)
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

// All runs of one trigger to one port become one; the ports keep the order of their first runs.
std::vector<Run> perPort(const std::vector<Run>& runs) {
  std::vector<Run> joined;
  for (const Run& run : runs) {
    auto same = std::find_if(joined.begin(), joined.end(),
                             [&](const Run& j) { return j.port == run.port; });
    if (same == joined.end()) {
      joined.push_back(run);
    } else {
      same->bytes.insert(same->bytes.end(), run.bytes.begin(), run.bytes.end());
    }
  }
  return joined;
}

void sendRun(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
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
    std::fprintf(stderr, "usage: lvs-reference-responder IMAGE.rom [PORT_BASE] [--per-run]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<char> image{std::istreambuf_iterator<char>(file), {}};
  if (!file.eof() && !file) {
    std::fprintf(stderr, "lvs-reference-responder: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::uint16_t base = argc > 2 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 30360;
  const bool perRun = argc > 3 && std::string_view(argv[3]) == "--per-run";

  auto state = std::make_unique<ControllerState>();
  std::memcpy(state->RomImage.data(), image.data(), std::min(image.size(), kRomImageSize));
  state->BlockTotal = static_cast<std::uint8_t>((image.size() + 255) / 256);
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
    init = perPort(init);
    for (auto& trigger : triggers) trigger = perPort(trigger);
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
  for (const Run& run : init) sendRun(clients[run.port - 5], run.bytes);

  std::size_t next = 0;
  std::uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::recv(clients[0], buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != 0) continue;
      if (next < triggers.size()) {
        for (const Run& run : triggers[next]) sendRun(clients[run.port - 5], run.bytes);
        ++next;
      } else {
        sendRun(clients[0], pair);
      }
    }
  }
}
