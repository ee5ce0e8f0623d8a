// The listeners' loop run by the test thread itself, by turns with Qt's events: the test clients
// are Qt sockets on the same thread. While a LinkPump lives, the clients' own waits run it too.
#pragma once

#include <QCoreApplication>
#include <functional>

#include "LinkLoop.h"
#include "LinksTestClient.h"

class LinkPump {
 public:
  // Only a hang gets this far.
  static constexpr int kWaitMs = 10000;

  explicit LinkPump(LinkLoop& loop) : m_loop(loop) {
    // A millisecond's wait at most: Qt's events get their turn soon after the loop's.
    m_previous = SetClientWaitTurn([this] { m_loop.RunOnce(1); });
  }
  ~LinkPump() { SetClientWaitTurn(std::move(m_previous)); }
  LinkPump(const LinkPump&) = delete;
  LinkPump& operator=(const LinkPump&) = delete;

  // False when done() still fails after timeoutMs.
  bool Until(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    return PumpUntil(done, timeoutMs);
  }
  // One pass over what either side has ready, without waiting.
  void Turn() {
    QCoreApplication::processEvents();
    m_loop.RunOnce(0);
  }
  // A measuring window, not a wait for an event.
  void For(int ms) {
    static_cast<void>(Until([] { return false; }, ms));
  }

  // While one lives, client waits leave the loop alone, so that what the clients do meanwhile
  // reaches the listeners all at once at the next turn.
  class Hold {
   public:
    explicit Hold(LinkPump& /*pump*/) : m_turn(SetClientWaitTurn({})) {}
    ~Hold() { SetClientWaitTurn(std::move(m_turn)); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ClientWaitTurn m_turn;
  };

 private:
  LinkLoop& m_loop;
  ClientWaitTurn m_previous;
};
