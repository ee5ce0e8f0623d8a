// What the link tells the window, held while the link is making replies: each call goes on once
// the replies issued before it are with the system (SocketBatch::AfterSends), so that waking the
// window never delays a reply the emulator waits for. The order of the calls is kept.
#pragma once

#include <string>

#include "LinkEvents.h"
#include "SocketBatch.h"

class AfterRepliesEvents final : public LinkEvents {
 public:
  AfterRepliesEvents(LinkEvents& window, SocketBatch& batch) : m_window(window), m_batch(batch) {}

  void AppendLog(const QString& line, LogStyle style) override {
    m_batch.AfterSends([this, line, style] { m_window.AppendLog(line, style); });
  }
  void SetPortTicked(std::uint8_t port, bool ticked) override {
    m_batch.AfterSends([this, port, ticked] { m_window.SetPortTicked(port, ticked); });
  }
  void SetStatusText(std::string_view utf8) override {
    m_batch.AfterSends([this, text = std::string(utf8)] { m_window.SetStatusText(text); });
  }
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    m_batch.AfterSends([this, step, blocksSent, blockTotal] {
      m_window.ShowTransferStep(step, blocksSent, blockTotal);
    });
  }
  void ClearDialogFileName() override {
    m_batch.AfterSends([this] { m_window.ClearDialogFileName(); });
  }
  void LoadDone() override {
    m_batch.AfterSends([this] { m_window.LoadDone(); });
  }
  void LoadReached(LoadId id, LoadStage stage) override {
    m_batch.AfterSends([this, id, stage] { m_window.LoadReached(id, stage); });
  }
  void TransferBrokenOff() override {
    m_batch.AfterSends([this] { m_window.TransferBrokenOff(); });
  }
  void Note(const QString& line) override {
    m_batch.AfterSends([this, line] { m_window.Note(line); });
  }
  void ShowError(const QString& text, std::int64_t times) override {
    m_batch.AfterSends([this, text, times] { m_window.ShowError(text, times); });
  }

 private:
  LinkEvents& m_window;
  SocketBatch& m_batch;
};
