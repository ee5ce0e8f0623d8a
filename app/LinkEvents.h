// What the link thread tells the window: log lines and ticks, status texts and transfer steps,
// loads, notes and errors. The window's implementation posts each call, as a copy, to its own
// thread; the link never waits for it.
#pragma once

#include <QString>
#include <cstdint>

#include "LinksView.h"
#include "LoadRequest.h"
#include "RomLoader.h"

class LinkEvents : public LinksView, public RomView {
 public:
  // A load has taken effect, taken or refused: the progress shown so far counts no image any more.
  virtual void LoadDone() = 0;
  // A load has reached a stage (for whoever waits on it).
  virtual void LoadReached(LoadId id, LoadStage stage) = 0;
  // A transfer under way ended short of its last block (its clients went, Stop, or the emulator
  // gave it up): what the window shows of it must say so.
  virtual void TransferBrokenOff() = 0;
  // A line about a load (the watch's, one that waits or is slow, a file sent), for the log and the
  // terminal.
  virtual void Note(const QString& line) = 0;
  // An error ended a handler of the link; times > 1: it ended as many in a row.
  virtual void ShowError(const QString& text, std::int64_t times) = 0;
};
