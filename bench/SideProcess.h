// A responding side (the tool's host, the reference, or a program standing in for either) as a
// child process in a group of its own, with its standard input and output on pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class Side {
 public:
  Side(const std::string& program, const std::vector<std::string>& arguments);
  ~Side();
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // One line to the side's standard input; fails when the side has gone.
  void writeLine(const std::string& line);
  void closeInput();

  // Ends the side's process group with SIGTERM, and with SIGKILL if that is not enough; the group
  // is signalled only while its leader is not yet reaped, so its number is still its own.
  void terminate();

  // The side's peak and present resident memory from /proc; -1 once it has gone.
  long peakRssKb() const { return statusKb("VmHWM:"); }
  long rssKb() const { return statusKb("VmRSS:"); }

  // One line of the side's standard output; empty at its end or after timeoutMs.
  std::string readLine(int timeoutMs);

 private:
  bool waitExit(int timeoutMs);
  long statusKb(const std::string& field) const;

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_pending;
};

}  // namespace bench
