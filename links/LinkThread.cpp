/*
 * Runs the loop until a posted Quit, which Run's reset cannot erase.
 */
#include "LinkThread.h"

LinkThread::LinkThread() : m_thread([this] { m_loop.Run(); }) {}

LinkThread::~LinkThread() {
  m_loop.Post([this] { m_loop.Quit(); });
  m_thread.join();
}
