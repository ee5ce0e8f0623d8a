// The trace's text: every event survives a write and a read, and what is no event says why.
#include <gtest/gtest.h>

#include <string>

#include "TraceFormat.h"

namespace {

// Leaves bytes, count and why at their defaults; a test sets the one its kind of event carries.
TraceEvent Event(std::int64_t micros, int port, char role, std::uint32_t client, TraceKind kind) {
  TraceEvent event;
  event.micros = micros;
  event.port = port;
  event.role = role;
  event.client = client;
  event.kind = kind;
  return event;
}

TEST(TraceFormat, EveryEventReadsBackAsItWasWritten) {
  // The payloads below are assigned by index, so a new event belongs at the end of this list. The
  // last time, 12345678901, does not fit in 32 bits and would come back changed from a narrower
  // field.
  std::vector<TraceEvent> events{
      Event(0, 5, 'L', 1, TraceKind::Connect), Event(12, 6, 'B', 4, TraceKind::Connect),
      Event(13, 7, 0, 0, TraceKind::Refused),  Event(20, 5, 'L', 1, TraceKind::In),
      Event(21, 6, 'L', 2, TraceKind::Out),    Event(22, 5, 'B', 4, TraceKind::InCount),
      Event(23, 0, 0, 0, TraceKind::Dropped),  Event(12345678901, 0, 0, 0, TraceKind::End),
  };
  // Holds 0x0A, the code of a line feed, which must come back from its hex text like any other
  // byte.
  events[3].bytes = {0x00, 0xFF, 0x0A};
  events[4].bytes = {0x00, 0x00, 0x00, 0xE6, 0x80, 0x05};
  events[5].count = 65536;
  events[6].count = 17;
  // Each reason for a disconnect gets an event of its own, since the reason is written as a word
  // and has to be read back to the same value.
  for (TraceEnd why : {TraceEnd::PeerClosed, TraceEnd::PeerReset, TraceEnd::SendFailed,
                       TraceEnd::TooMuchUnsent, TraceEnd::Stopped, TraceEnd::Error}) {
    TraceEvent left = Event(30, 7, 'L', 3, TraceKind::Disconnect);
    left.why = why;
    events.push_back(left);
  }
  for (const TraceEvent& event : events) {
    std::string line;
    AppendTraceLine(line, event);
    SCOPED_TRACE(line);
    std::string why;
    // The parser reports a failure through why, which the assertion prints beside the line itself.
    const auto back = ParseTraceLine(line, why);
    ASSERT_TRUE(back.has_value()) << why;
    EXPECT_EQ(*back, event);
    // Another system's line end is read as well.
    EXPECT_EQ(ParseTraceLine(line + "\r", why), back);
  }
}

TEST(TraceFormat, ALineForPeopleAndGrep) {
  TraceEvent event = Event(176162, 5, 'L', 1, TraceKind::Out);
  event.bytes = {0x60, 0x70};
  std::string line;
  AppendTraceLine(line, event);
  // The time is padded on the left to ten columns, four spaces before six digits here, and the
  // line carries no line end of its own.
  EXPECT_EQ(line, "    176162 5 L1 out 60 70");
}

TEST(TraceFormat, WhatIsNoEventSaysWhy) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"hello", "not a trace event"},
      {"12 5 L1", "not a trace event"},
      {"x 5 L1 connect", "not a time"},
      {"-3 5 L1 connect", "not a time"},
      {"12 8 L1 connect", "not a port"},
      {"12 5 X1 connect", "not a client"},
      {"12 5 L0 connect", "not a client"},
      {"12 5 L1 wave", "not an event this reader knows"},
      {"12 5 L1 in", "bytes expected"},
      {"12 5 L1 out 6", "not a byte in hex"},
      {"12 5 L1 out 6G", "not a byte in hex"},
      {"12 5 L1 out 600", "not a byte in hex"},
      {"12 5 L1 in-count", "a count expected"},
      {"12 5 L1 in-count 12 13", "a count expected"},
      {"12 5 L1 disconnect", "without a reason"},
      {"12 5 L1 disconnect gone", "without a reason"},
      {"12 - - out 00", "without its port and client"},
      {"12 - - refused", "without its port"},
      {"12 - - end now", "more than the event carries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string why;
    EXPECT_FALSE(ParseTraceLine(c.line, why).has_value());
    // Looks for a part of the message, so the parser may add detail around these words without
    // breaking the test.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(TraceFormat, TheHeaderNamesItsVersion) {
  EXPECT_EQ(TraceHeaderLine(), "korvex-lvs trace 1");
  EXPECT_EQ(TraceHeaderVersion(TraceHeaderLine()), kTraceVersion);
  // A version other than the current one is still returned, so a caller can tell a newer trace
  // from a file that is no trace. Zero or a missing number is no version.
  EXPECT_EQ(TraceHeaderVersion("korvex-lvs trace 7\r"), 7);
  EXPECT_FALSE(TraceHeaderVersion("korvex-lvs trace").has_value());
  EXPECT_FALSE(TraceHeaderVersion("korvex-lvs trace 0").has_value());
  EXPECT_FALSE(TraceHeaderVersion("some other file 1").has_value());
}

}  // namespace
