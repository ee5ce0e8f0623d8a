#include "WatchedReload.h"

WatchedReload::Action WatchedReload::FileChanged() {
  switch (m_state) {
    case State::Transferring:
      m_state = State::WaitingForEnd;
      return Action::NoteWaiting;
    case State::WaitingForEnd:
      return Action::None;  // it is said already, and the newest contents are loaded then
    case State::Idle:
    case State::SettlingAfterEnd:
      m_state = State::Idle;
      return Action::LoadNow;
  }
  return Action::None;
}

WatchedReload::Action WatchedReload::HandshakeStarted() {
  const bool waiting = m_state == State::WaitingForEnd || m_state == State::SettlingAfterEnd;
  m_state = State::Idle;
  return waiting ? Action::LoadQuietly : Action::None;
}

void WatchedReload::HandshakeHasImage(bool withImage) {
  // Without an image only the first replies go out and nothing ends: waiting for that end would
  // hold every later change back for good.
  m_state = withImage ? State::Transferring : State::Idle;
}

WatchedReload::Action WatchedReload::TransferFinished() {
  switch (m_state) {
    case State::Transferring:
      m_state = State::Idle;
      return Action::None;
    case State::WaitingForEnd:
      m_state = State::SettlingAfterEnd;
      return Action::StartSettling;
    case State::Idle:
    case State::SettlingAfterEnd:
      return Action::None;
  }
  return Action::None;
}

WatchedReload::Action WatchedReload::Settled() {
  if (m_state != State::SettlingAfterEnd) return Action::None;
  m_state = State::Idle;
  return Action::LoadNow;
}

void WatchedReload::ImageReplaced() {
  if (m_state == State::Transferring) m_state = State::Idle;
}
