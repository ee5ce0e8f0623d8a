// Where the program's help, errors and notes go for each kind of standard handle it was given.
#include <gtest/gtest.h>

#include "Console.h"

namespace {

const char* Name(HandleKind kind) {
  switch (kind) {
    case HandleKind::Missing:
      return "missing";
    case HandleKind::Unknown:
      return "unknown";
    case HandleKind::Console:
      return "console";
    case HandleKind::CharDevice:
      return "character device";
    case HandleKind::FileOrPipe:
      return "file or pipe";
  }
  return "?";
}

TEST(ConsoleTest, EachHandleKindHasItsSink) {
  struct Case {
    HandleKind handle;
    bool parentHasConsole;
    Unseen unseen;
    Sink sink;
    bool asksParent;
  };
  const Case cases[] = {
      // Redirected ("> help.txt", a pipe, "> NUL"): the bytes go where the user sent them.
      {HandleKind::FileOrPipe, true, Unseen::ShowBox, Sink::Bytes, false},
      {HandleKind::FileOrPipe, false, Unseen::Drop, Sink::Bytes, false},
      {HandleKind::CharDevice, true, Unseen::ShowBox, Sink::Bytes, false},
      {HandleKind::CharDevice, false, Unseen::Drop, Sink::Bytes, false},
      // A console handed over as the handle itself.
      {HandleKind::Console, true, Unseen::ShowBox, Sink::Console, false},
      {HandleKind::Console, false, Unseen::Drop, Sink::Console, false},
      // Started from cmd.exe: a GUI program gets no handle, its starter's console takes the text.
      {HandleKind::Missing, true, Unseen::ShowBox, Sink::ParentConsole, true},
      {HandleKind::Missing, true, Unseen::Drop, Sink::ParentConsole, true},
      {HandleKind::Unknown, true, Unseen::ShowBox, Sink::ParentConsole, true},
      {HandleKind::Unknown, true, Unseen::Drop, Sink::ParentConsole, true},
      // Started from Explorer: nobody reads a console; help and errors in a box, notes dropped.
      {HandleKind::Missing, false, Unseen::ShowBox, Sink::Box, true},
      {HandleKind::Missing, false, Unseen::Drop, Sink::Dropped, true},
      {HandleKind::Unknown, false, Unseen::ShowBox, Sink::Box, true},
      {HandleKind::Unknown, false, Unseen::Drop, Sink::Dropped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.handle)) +
                 (c.parentHasConsole ? ", parent console" : ", no parent console") +
                 (c.unseen == Unseen::ShowBox ? ", box if unseen" : ", dropped if unseen"));
    int asked = 0;
    const Sink sink = ChooseSink(
        c.handle,
        [&] {
          ++asked;
          return c.parentHasConsole;
        },
        c.unseen);
    EXPECT_EQ(sink, c.sink);
    // Attaching is no free look: it changes the process's console, so only where it is needed.
    EXPECT_EQ(asked, c.asksParent ? 1 : 0);
  }
}

}  // namespace
