// The link's own thread: it runs a LinkLoop until it is destroyed. Everything made on it through
// Start belongs to it; other threads reach it only through Post.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "LinkLoop.h"

class LinkThread {
 public:
  LinkThread();
  // Runs what is still posted, then the loop's end: the thread is joined before this returns.
  ~LinkThread();
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  // Any thread: runs task on the link thread, after everything posted before it.
  void Post(LinkLoop::Task task) { m_loop.Post(std::move(task)); }

  // Runs task on the link thread and waits for its result; for set-up, tear-down and tests, never
  // on a path the link's peers wait for. An exception the task throws is rethrown here.
  template <typename Task>
  auto Call(Task task) -> decltype(task()) {
    using Result = decltype(task());
    std::packaged_task<Result()> work(std::move(task));
    std::future<Result> done = work.get_future();
    auto shared = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    Post([shared] { (*shared)(); });
    return done.get();
  }

  // The loop, for objects that live on the link thread (used only from there).
  LinkLoop& Loop() { return m_loop; }

 private:
  LinkLoop m_loop;
  std::jthread m_thread;
};
