#include "ReadWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <array>
#include <unordered_map>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/epoll.h>
#include <unistd.h>
#endif

namespace {

// A read notifier that calls its reader straight from the event: no signals in between, on the
// one path that runs once per reply.
class ReaderNotifier final : public QSocketNotifier {
 public:
  ReaderNotifier(native::Descriptor socket, ReadWatch::Reader& reader, QObject* parent)
      : QSocketNotifier(socket, QSocketNotifier::Read, parent), m_reader(&reader) {}
  void Forget() { m_reader = nullptr; }

 protected:
  bool event(QEvent* event) override {
    // Winsock's close comes as its own event.
    if (event->type() != QEvent::SockAct && event->type() != QEvent::SockClose) {
      return QSocketNotifier::event(event);
    }
    if (m_reader != nullptr) m_reader->OnSocketReadable();
    return true;
  }

 private:
  ReadWatch::Reader* m_reader;
};

}  // namespace

// The quiet sockets of the application's thread, behind one descriptor. It lives as long as the
// application object, so that its notifiers never outlive the event loop.
class SharedReadSet : public QObject {
 public:
  // The application thread's set, made on first use; nullptr where sockets cannot share one.
  static SharedReadSet* Here();

  ~SharedReadSet() override;

  bool Add(ReadWatch& watch);
  void Remove(ReadWatch& watch);
  void MakeAlone(ReadWatch& watch);
  void Forget(const ReadWatch& watch) { std::erase(m_alone, &watch); }

 private:
  // Busy sockets watched alone at once, the longest so first to go back: one per port of the
  // tool, so that clients busy on different ports do not take turns.
  static constexpr std::size_t kAloneAtMost = 3;
  // Ready sockets handled per wake-up; more are there again on the next turn.
  static constexpr int kEventsPerWake = 64;

  explicit SharedReadSet(int epoll);
  void Dispatch();

  int m_epoll;
  QSocketNotifier* m_notifier;
  std::unordered_map<std::uint64_t, ReadWatch*> m_members;
  std::uint64_t m_nextId = 1;       // never reused: a stale event cannot reach a newer socket
  std::vector<ReadWatch*> m_alone;  // in the order they became so
};

#ifdef Q_OS_LINUX

SharedReadSet* SharedReadSet::Here() {
  static QPointer<SharedReadSet> set;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) return nullptr;
  if (set != nullptr) return set;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  set = new SharedReadSet(epoll);
  return set;
}

SharedReadSet::SharedReadSet(int epoll)
    : QObject(QCoreApplication::instance()),
      m_epoll(epoll),
      m_notifier(new QSocketNotifier(epoll, QSocketNotifier::Read, this)) {
  connect(m_notifier, &QSocketNotifier::activated, this, &SharedReadSet::Dispatch);
}

SharedReadSet::~SharedReadSet() {
  m_notifier->setEnabled(false);
  // Watches that outlive the application keep their sockets unwatched.
  for (auto& [id, watch] : m_members) {
    watch->m_set = nullptr;
    watch->m_mode = ReadWatch::Mode::Own;
  }
  for (ReadWatch* watch : m_alone) {
    watch->m_set = nullptr;
    watch->m_mode = ReadWatch::Mode::Own;
  }
  ::close(m_epoll);
}

bool SharedReadSet::Add(ReadWatch& watch) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = m_nextId;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, static_cast<int>(watch.m_socket), &event) != 0) {
    return false;
  }
  watch.m_id = m_nextId++;
  m_members.emplace(watch.m_id, &watch);
  return true;
}

void SharedReadSet::Remove(ReadWatch& watch) {
  if (watch.m_id == 0) return;
  m_members.erase(watch.m_id);
  watch.m_id = 0;
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(watch.m_socket), nullptr);
}

void SharedReadSet::Dispatch() {
  std::array<epoll_event, kEventsPerWake> events;
  const int ready = ::epoll_wait(m_epoll, events.data(), kEventsPerWake, 0);
  for (int i = 0; i < ready; ++i) {
    // An earlier reader may have removed or destroyed this one: look it up afresh.
    const auto found = m_members.find(events[static_cast<std::size_t>(i)].data.u64);
    if (found != m_members.end()) found->second->m_reader.OnSocketReadable();
  }
}

#else

SharedReadSet* SharedReadSet::Here() { return nullptr; }
SharedReadSet::SharedReadSet(int epoll) : m_epoll(epoll), m_notifier(nullptr) {}
SharedReadSet::~SharedReadSet() = default;
bool SharedReadSet::Add(ReadWatch&) { return false; }
void SharedReadSet::Remove(ReadWatch&) {}
void SharedReadSet::Dispatch() {}

#endif

void SharedReadSet::MakeAlone(ReadWatch& watch) {
  // The one going back is quiet before it joins the set, so no socket is ever watched twice.
  if (m_alone.size() >= kAloneAtMost) {
    ReadWatch& previous = *m_alone.front();
    m_alone.erase(m_alone.begin());
    previous.UseOwnNotifier(false);
    previous.m_mode = ReadWatch::Mode::Shared;
    if (previous.m_enabled && !Add(previous)) {
      previous.m_mode = ReadWatch::Mode::Own;
      previous.UseOwnNotifier(true);
    }
  }
  Remove(watch);
  watch.m_mode = ReadWatch::Mode::Alone;
  watch.UseOwnNotifier(watch.m_enabled);
  m_alone.push_back(&watch);
}

ReadWatch::ReadWatch(native::Descriptor socket, Reader& reader, QObject* owner)
    : m_socket(socket), m_reader(reader), m_owner(owner), m_set(SharedReadSet::Here()) {
  if (m_set != nullptr && m_set->Add(*this)) {
    m_mode = Mode::Shared;
    return;
  }
  m_set = nullptr;
  UseOwnNotifier(true);
}

ReadWatch::~ReadWatch() {
  if (m_set != nullptr) {
    m_set->Remove(*this);
    m_set->Forget(*this);
  }
  if (m_notifier != nullptr) {
    // It may be this very notifier's event that destroys us: it goes when the loop is back.
    m_notifier->setEnabled(false);
    static_cast<ReaderNotifier*>(m_notifier)->Forget();
    m_notifier->deleteLater();
  }
}

bool ReadWatch::SharesHere() { return SharedReadSet::Here() != nullptr; }

void ReadWatch::SetEnabled(bool enabled) {
  if (m_enabled == enabled) return;
  m_enabled = enabled;
  if (m_mode != Mode::Shared) {
    UseOwnNotifier(enabled);
  } else if (!enabled) {
    m_set->Remove(*this);
  } else if (!m_set->Add(*this)) {
    m_set->Forget(*this);
    m_set = nullptr;
    m_mode = Mode::Own;
    UseOwnNotifier(true);
  }
}

void ReadWatch::MakeAlone() {
  if (m_set != nullptr) m_set->MakeAlone(*this);
}

void ReadWatch::UseOwnNotifier(bool enabled) {
  if (m_notifier == nullptr) {
    if (!enabled) return;
    m_notifier = new ReaderNotifier(m_socket, m_reader, m_owner);
    return;
  }
  if (m_notifier->isEnabled() != enabled) m_notifier->setEnabled(enabled);
}
