#include "Poller.h"

#include <stdexcept>
#include <unordered_map>
#include <vector>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#endif

namespace {

// Each watch has a number never used again, so that a report that was already gathered for a
// socket removed meanwhile cannot reach a newer socket that the system gave the same descriptor.
struct Entry {
  native::Descriptor socket;
  Poller::Watcher* watcher;
  bool read;
  bool write;
  // Add leaves this false, so ServeFirst has to be called again after a socket is removed and
  // added anew.
  bool first = false;
};

}  // namespace

#ifdef __linux__

struct Poller::Impl {
  static constexpr int kEventsPerWait = 64;
  // nextId starts at 1, so no watch ever shares this number with the wake-up.
  static constexpr std::uint64_t kWakeId = 0;

  int epoll = -1;
  int wake = -1;
  std::uint64_t nextId = 1;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::unordered_map<native::Descriptor, std::uint64_t> ids;
  Impl() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll < 0 || wake < 0) throw std::runtime_error("The link's wait cannot be made");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
  }
  ~Impl() {
    ::close(wake);
    ::close(epoll);
  }

  // With neither flag the mask is 0, yet epoll still reports errors and hang-ups for the socket.
  static std::uint32_t mask(bool read, bool write) {
    return (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  }
  // EPOLL_CTL_MOD replaces the stored data as well as the mask, so the id must be passed on every
  // change or later events would lose their watch.
  void control(int operation, native::Descriptor socket, std::uint64_t id, bool read, bool write) {
    epoll_event event{};
    event.events = mask(read, write);
    event.data.u64 = id;
    ::epoll_ctl(epoll, operation, static_cast<int>(socket), &event);
  }

  bool wait(int timeoutMs) {
    epoll_event events[kEventsPerWait];
    int ready = 0;
    do {
      ready = ::epoll_wait(epoll, events, kEventsPerWait, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    bool woken = false;
    bool served[kEventsPerWait] = {};
    for (const bool firstPass : {true, false}) {
      if (firstPass && ready < 2) continue;  // a lone report has nothing to go before
      for (int i = 0; i < ready; ++i) {
        if (served[i]) continue;
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
          std::uint64_t count = 0;
          [[maybe_unused]] const auto got = ::read(wake, &count, sizeof count);
          woken = true;
          served[i] = true;
          continue;
        }
        const auto found = entries.find(id);
        if (found == entries.end()) {  // removed by an earlier watcher of this wait
          served[i] = true;
          continue;
        }
        if (firstPass && !found->second.first) continue;
        served[i] = true;
        const std::uint32_t what = events[i].events;
        const bool trouble = (what & (EPOLLERR | EPOLLHUP)) != 0;
        found->second.watcher->OnReady((what & EPOLLIN) != 0 || trouble,
                                       (what & EPOLLOUT) != 0 || trouble);
      }
    }
    return woken;
  }

  void ring() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(wake, &one, sizeof one);
  }
};

#else

// WSAPoll (Windows) or poll over a table rebuilt when the watches change. The wake-up is a UDP
// socket on the loopback that a second one sends to, since Winsock waits on sockets only.
struct Poller::Impl {
  std::uint64_t nextId = 1;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::unordered_map<native::Descriptor, std::uint64_t> ids;
#ifdef Q_OS_WIN
  using PollFd = WSAPOLLFD;
#else
  using PollFd = pollfd;
#endif
  // table and tableIds run in parallel: slot i of one belongs to slot i of the other, and slot 0
  // is the wake-up with id 0.
  std::vector<PollFd> table;
  std::vector<std::uint64_t> tableIds;
  // True from the start, so that the first wait puts the wake-up socket in the table.
  bool dirty = true;
  native::Descriptor wakeIn = 0;
  native::Descriptor wakeOut = 0;

  Impl() {
    if (!native::WakePair(wakeIn, wakeOut)) {
      throw std::runtime_error("The link's wait cannot be made");
    }
  }
  ~Impl() {
    native::Close(wakeIn);
    native::Close(wakeOut);
  }

  // The arguments are not needed: rebuild reads entries at the next wait, by when Add, Change or
  // Remove has finished updating them.
  void control(int, native::Descriptor, std::uint64_t, bool, bool) { dirty = true; }

  void rebuild() {
    table.clear();
    tableIds.clear();
    PollFd wake{};
    wake.fd = static_cast<decltype(wake.fd)>(wakeIn);
    wake.events = POLLIN;
    table.push_back(wake);
    tableIds.push_back(0);
    for (const auto& [id, entry] : entries) {
      // poll reports errors even for an empty event mask; leaving the socket out keeps a watch for
      // neither direction silent.
      if (!entry.read && !entry.write) continue;
      PollFd fd{};
      fd.fd = static_cast<decltype(fd.fd)>(entry.socket);
      fd.events = static_cast<short>((entry.read ? POLLIN : 0) | (entry.write ? POLLOUT : 0));
      table.push_back(fd);
      tableIds.push_back(id);
    }
    dirty = false;
  }

  bool wait(int timeoutMs) {
    if (dirty) rebuild();
    for (PollFd& fd : table) fd.revents = 0;
#ifdef Q_OS_WIN
    const int ready = ::WSAPoll(table.data(), static_cast<ULONG>(table.size()), timeoutMs);
#else
    int ready = 0;
    do {
      ready = ::poll(table.data(), static_cast<nfds_t>(table.size()), timeoutMs);
    } while (ready < 0 && errno == EINTR);
#endif
    // 0 means the time ran out and a negative value that the call failed; neither leaves reports
    // to serve.
    if (ready <= 0) return false;
    bool woken = false;
    // A watcher may change the watches: work through a copy of what this wait reported.
    std::vector<std::pair<std::uint64_t, short> > reported;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].revents != 0) reported.emplace_back(tableIds[i], table[i].revents);
    }
    std::vector<bool> served(reported.size(), false);
    for (const bool firstPass : {true, false}) {
      if (firstPass && reported.size() < 2) continue;  // a lone report has nothing to go before
      for (std::size_t i = 0; i < reported.size(); ++i) {
        if (served[i]) continue;
        const auto [id, what] = reported[i];
        if (id == 0) {
          // Polling is level-triggered: undrained, the socket would end the next wait immediately.
          native::DrainWake(wakeIn);
          woken = true;
          served[i] = true;
          continue;
        }
        const auto found = entries.find(id);
        if (found == entries.end()) {
          served[i] = true;
          continue;
        }
        if (firstPass && !found->second.first) continue;
        served[i] = true;
        const bool trouble = (what & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        found->second.watcher->OnReady((what & POLLIN) != 0 || trouble,
                                       (what & POLLOUT) != 0 || trouble);
      }
    }
    return woken;
  }

  void ring() { native::RingWake(wakeOut); }
};

#endif

Poller::Poller() : m_impl(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

void Poller::Add(native::Descriptor socket, Watcher& watcher, bool read, bool write) {
  Impl& impl = *m_impl;
  const std::uint64_t id = impl.nextId++;
  impl.entries[id] = Entry{socket, &watcher, read, write};
  impl.ids[socket] = id;
#ifdef __linux__
  impl.control(EPOLL_CTL_ADD, socket, id, read, write);
#else
  impl.control(0, socket, id, read, write);
#endif
}

void Poller::Change(native::Descriptor socket, bool read, bool write) {
  Impl& impl = *m_impl;
  const auto found = impl.ids.find(socket);
  if (found == impl.ids.end()) return;
  Entry& entry = impl.entries[found->second];
  // An unchanged watch costs no system call on Linux and no table rebuild elsewhere.
  if (entry.read == read && entry.write == write) return;
  entry.read = read;
  entry.write = write;
#ifdef __linux__
  impl.control(EPOLL_CTL_MOD, socket, found->second, read, write);
#else
  impl.control(0, socket, found->second, read, write);
#endif
}

void Poller::Remove(native::Descriptor socket) {
  Impl& impl = *m_impl;
  const auto found = impl.ids.find(socket);
  if (found == impl.ids.end()) return;
#ifdef __linux__
  epoll_event unused{};
  ::epoll_ctl(impl.epoll, EPOLL_CTL_DEL, static_cast<int>(socket), &unused);
#else
  impl.control(0, socket, found->second, false, false);
#endif
  impl.entries.erase(found->second);
  impl.ids.erase(found);
}

void Poller::ServeFirst(native::Descriptor socket, bool first) {
  Impl& impl = *m_impl;
  const auto found = impl.ids.find(socket);
  // An unknown socket is ignored. A change made inside a callback already counts for the rest of
  // that wait, since the flag is read from the entry at each look.
  if (found != impl.ids.end()) impl.entries[found->second].first = first;
}

bool Poller::Wait(int timeoutMs) { return m_impl->wait(timeoutMs); }

// Touches only the wake-up descriptor, not the maps, which belong to the link thread.
void Poller::Wake() { m_impl->ring(); }

native::Descriptor Poller::WakeDescriptor() const {
#ifdef __linux__
  return m_impl->wake;
#else
  return m_impl->wakeIn;
#endif
}
