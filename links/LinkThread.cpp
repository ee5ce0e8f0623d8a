#include "LinkThread.h"

#include "TimeStamp.h"

namespace {

// The zone is set up here, before the thread exists: the link's log stamps then only read it.
std::jthread StartLoop(LinkLoop& loop) {
  SetUpTimeZone();
  return std::jthread([&loop] { loop.Run(); });
}

}  // namespace

LinkThread::LinkThread() : m_thread(StartLoop(m_loop)) {}

LinkThread::~LinkThread() {
  m_loop.Post([this] { m_loop.Quit(); });
  m_thread.join();
}
