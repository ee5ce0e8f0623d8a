#include "LinkClientReader.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#endif

#ifdef __linux__
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif
#endif

#ifdef __linux__

// The link thread's end of the signals: its timer, and whether its read may wait right now.
struct LinkClientReader::Signals {
  std::atomic<bool> waiting{false};
  pthread_t thread{};
  timer_t timer{};
  bool timerMade = false;
};

namespace {

int ReaderSignal() { return SIGRTMIN + 3; }

thread_local LinkClientReader::Signals* t_signals = nullptr;

// A signal that came after the read said it may wait but before the system call began would be
// lost: another follows shortly while the read may still be waiting.
extern "C" void OnReaderSignal(int) {
  LinkClientReader::Signals* const signals = t_signals;
  if (signals == nullptr || !signals->timerMade || !signals->waiting.load()) return;
  itimerspec soon{};
  soon.it_value.tv_nsec = 50'000;
  timer_settime(signals->timer, 0, &soon, nullptr);
}

void InstallHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnReaderSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the read it lands in must end
    return sigaction(ReaderSignal(), &action, nullptr) == 0;
  }();
  static_cast<void>(installed);
}

// Every `every` from now on (zero: never). Periodic, so that streaming costs no call a sweep: on a
// virtual machine each arming of a timer may cost an exit to the host.
void Arm(const LinkClientReader::Signals& signals, std::chrono::nanoseconds every) {
  if (!signals.timerMade) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(every.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(every.count() % 1'000'000'000);
  when.it_interval = when.it_value;
  timer_settime(signals.timer, 0, &when, nullptr);
}

}  // namespace

#else

struct LinkClientReader::Signals {};

#endif

LinkClientReader::LinkClientReader(native::Descriptor wake, const std::atomic<bool>& posted)
    : m_wake(wake), m_posted(posted) {
  static_cast<void>(m_wake);  // only where the reader polls
}

LinkClientReader::~LinkClientReader() {
#ifdef __linux__
  if (m_signals == nullptr) return;
  if (t_signals == m_signals) t_signals = nullptr;
  if (m_signals->timerMade) timer_delete(m_signals->timer);
  delete m_signals;
#endif
}

void LinkClientReader::Follow(Client& client, native::Descriptor socket) {
  if (m_client != nullptr) StopFollowing();
  if (!StartFollowing(socket)) return;
  m_client = &client;
  m_socket = socket;
  m_streaming = false;
}

void LinkClientReader::Forget(const Client& client) {
  if (m_client != &client) return;
  StopFollowing();
  m_client = nullptr;
  m_socket = 0;
  m_streaming = false;
}

void LinkClientReader::Came(const Client& client) {
  if (m_client != &client || m_streaming) return;
  m_streaming = true;
  NewPeriod(true);
}

void LinkClientReader::NewPeriod(bool arm) {
  m_readsSinceSweep = 0;
  m_cameSinceSweep = false;
  m_sweptAt = Clock::now();
#ifdef __linux__
  if (arm) Arm(*m_signals, kBound);
#else
  static_cast<void>(arm);
#endif
}

void LinkClientReader::Rest() {
  m_streaming = false;
#ifdef __linux__
  Arm(*m_signals, std::chrono::nanoseconds(0));  // disarmed
#endif
}

LinkClientReader::Turn LinkClientReader::Take() {
  if (!Streaming()) return Turn::Quiet;
  if (!m_client->MayReadFollowed()) {
    Rest();  // the loop's wait meets it
    return Turn::Quiet;
  }
  if (++m_readsSinceSweep > kReadsPerSweep || Clock::now() - m_sweptAt >= kBound) {
    if (!m_cameSinceSweep) {
      Rest();
      return Turn::Quiet;
    }
    NewPeriod(false);  // the timer goes on
    return Turn::Sweep;
  }
  const std::ptrdiff_t got = ReadWaiting();
  if (got == native::kWouldBlock) {
    // Ended without bytes: work was posted, or the timer's period passed. A sweep meets
    // whichever; a period with nothing since the last sweep rests the reader. The timer again,
    // since the handler may have changed it.
    if (!m_posted.load() && !m_cameSinceSweep) {
      Rest();
      return Turn::Quiet;
    }
    NewPeriod(true);
    return Turn::Sweep;
  }
  m_cameSinceSweep = true;
  m_client->ReadFollowed(got, std::span<const std::uint8_t>(m_buffer).first(
                                  got > 0 ? static_cast<std::size_t>(got) : 0));
  return Turn::Read;
}

void LinkClientReader::Interrupt() {
#ifdef __linux__
  // The posted flag was set before: a read that has not begun to wait sees it and does not.
  Signals* const signals = m_signalsForOthers.load();
  if (signals != nullptr && signals->waiting.load()) pthread_kill(signals->thread, ReaderSignal());
#endif
}

bool LinkClientReader::StartFollowing(native::Descriptor socket) {
#ifdef __linux__
  if (m_signals == nullptr) {
    InstallHandler();
    auto* signals = new Signals;
    signals->thread = pthread_self();
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = ReaderSignal();
    event.sigev_notify_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    signals->timerMade = timer_create(CLOCK_MONOTONIC, &event, &signals->timer) == 0;
    m_signals = signals;
    t_signals = signals;
    m_signalsForOthers.store(signals);
  }
  if (!m_signals->timerMade) return false;
  const int fd = static_cast<int>(socket);
  // The bound again, should a signal ever be lost: the system's tick at worst.
  timeval backstop{};
  backstop.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kBound).count());
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof backstop) == 0 &&
         ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
#else
  static_cast<void>(socket);
  return true;
#endif
}

void LinkClientReader::StopFollowing() {
#ifdef __linux__
  Rest();
  const int fd = static_cast<int>(m_socket);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
#endif
}

std::ptrdiff_t LinkClientReader::ReadWaiting() {
#ifdef __linux__
  Signals& signals = *m_signals;
  signals.waiting.store(true);
  if (m_posted.load()) {
    signals.waiting.store(false);
    return native::kWouldBlock;
  }
  const ssize_t got = ::recv(static_cast<int>(m_socket), m_buffer.data(), m_buffer.size(), 0);
  signals.waiting.store(false);
  if (got >= 0) return got;
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? native::kWouldBlock
                                                                   : native::kBroken;
#else
  const auto left = kBound - (Clock::now() - m_sweptAt);
  const int timeoutMs = static_cast<int>(
      std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
#ifdef Q_OS_WIN
  WSAPOLLFD fds[2] = {};
  fds[0].fd = static_cast<SOCKET>(m_socket);
  fds[1].fd = static_cast<SOCKET>(m_wake);
  fds[0].events = fds[1].events = POLLIN;
  const int ready = ::WSAPoll(fds, 2, timeoutMs);
#else
  pollfd fds[2] = {};
  fds[0].fd = static_cast<int>(m_socket);
  fds[1].fd = static_cast<int>(m_wake);
  fds[0].events = fds[1].events = POLLIN;
  int ready = 0;
  do {
    ready = ::poll(fds, 2, timeoutMs);
  } while (ready < 0 && errno == EINTR);
#endif
  // A ring is posted work: the sweep it brings serves the client too.
  if (ready <= 0 || fds[1].revents != 0 || fds[0].revents == 0) return native::kWouldBlock;
  return native::Receive(m_socket, m_buffer);
#endif
}
