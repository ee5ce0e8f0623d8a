/*
 * Starts a child process with pipes on its standard input and output, exchanges lines with it,
 * reads its memory use and ends it. m_pid governs the rest: it is above zero while there is a
 * child to reap, and waitExit and terminate set it to -1 once it is reaped, after which nothing is
 * signalled.
 */
#include "SideProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "DriverBasics.h"

extern char** environ;

namespace bench {

Side::Side(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these descriptors out of every child, including sides started later. Only
  // the dup2 copies on standard input and output survive, so closing m_stdin really gives the side
  // end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) failSystem("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The CPUs the side may use are the driver's, inherited through the spawn.
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the spawn has returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A group of its own, so that an end reaches a wrapper's children (strace, a shell) too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child itself, which is why terminate can signal
  // -m_pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  m_stdin = in[1];
  m_stdout = out[0];
  if (rc != 0) {
    m_pid = -1;
    // posix_spawnp returns its error instead of setting errno, and the close calls may have
    // changed errno since.
    errno = rc;
    failSystem("cannot start " + program);
  }
}

Side::~Side() {
  closeInput();
  if (m_stdout >= 0) ::close(m_stdout);
  // With its input closed the side gets kTimeoutMs to end by itself before it is signalled. After
  // an earlier terminate there is nothing left to do.
  if (m_pid > 0 && !waitExit(kTimeoutMs)) terminate();
}

void Side::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(m_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    failSystem("write to " + std::to_string(m_pid));
  }
}

void Side::closeInput() {
  if (m_stdin >= 0) ::close(m_stdin);
  // Marks it closed, so that a second call or the destructor cannot close a number since given to
  // another file.
  m_stdin = -1;
}

void Side::terminate() {
  // Without this guard an m_pid of -1 would turn the kill below into a signal to process 1.
  if (m_pid <= 0) return;
  ::kill(-m_pid, SIGTERM);
  if (!waitExit(kTimeoutMs)) {
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
}

// Bytes past the newline wait in m_pending for the next call: a read of "ready\nmax" returns
// "ready" and keeps "max". The deadline is fixed at entry, so output arriving in pieces does not
// extend it.
std::string Side::readLine(int timeoutMs) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto newline = m_pending.find('\n');
    if (newline != std::string::npos) {
      line = m_pending.substr(0, newline);
      m_pending.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{m_stdout, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    char buffer[512];
    const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
    if (n <= 0) return {};
    m_pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Polls every 5 ms and reaps the child when it has ended. Callers make sure m_pid is above zero
// first.
bool Side::waitExit(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return true;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
  return false;
}

long Side::statusKb(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field comes with its colon, and stol skips the blanks and stops at the unit: "VmRSS:
    // 1234 kB" gives 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace bench
