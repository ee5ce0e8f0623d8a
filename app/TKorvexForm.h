// The operator's window: every control with its place and texts, the wiring of each control to its
// command, and the guard that turns an error ending a handler into the error dialog while the
// event loop goes on. The listeners and the link run on a thread of their own (LinkRoot): the
// window posts the operator's commands there and shows what the link posts back.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ControllerState.h"
#include "LinkRoot.h"
#include "LoadRequest.h"
#include "StatusView.h"

class ErrorDialogs;
class QCheckBox;
class QLabel;
class QMimeData;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTextEdit;
class RomFileSystem;
class LinkThread;
class LogPaneView;
class PostedLinkEvents;
class RomWatcher;
class StatusPanelView;
class TraceSwitch;
class TransferBar;

class TKorvexForm : public QMainWindow {
  Q_OBJECT
 public:
  // Asks the operator for a ROM file: the path, or nullopt when cancelled.
  using FileChooser = std::function<std::optional<QString>()>;
  // Shows the text of an error that ended a handler.
  using ErrorPresenter = std::function<void(const QString&)>;

  // Listens on 127.0.0.1, TCP 30360-30362. state belongs to the link thread from here on.
  explicit TKorvexForm(ControllerState& state, QWidget* parent = nullptr);
  // Listens where place says; the caption names ports other than the usual ones.
  TKorvexForm(ControllerState& state, const ListenPlace& place, QWidget* parent = nullptr);
  // Listens on the given TCP ports instead (0: any free one); they are in use, and their start
  // lines in the log, before this returns.
  TKorvexForm(ControllerState& state, std::array<std::uint16_t, 3> tcpPorts,
              QWidget* parent = nullptr);
  ~TKorvexForm() override;

  // Loads the file as if the operator had chosen it in the Open File dialog; systemPath, when
  // given, is its name as the system has it (on Linux any bytes), and path only what is shown.
  // What becomes of it is told to the load listener under the id returned.
  LoadId LoadFile(const QString& path, const std::optional<std::string>& systemPath = {});
  // Loads path again whenever it changes on disk (systemPath as for LoadFile). Like every load, a
  // change during a transfer waits for its end or for the next handshake.
  void WatchFile(const QString& path, const std::optional<std::string>& systemPath = {});

  // Traces the wire into path until the window closes or Ctrl+T stops it (TraceSwitch).
  void StartTrace(const QString& path);
  void StopTrace();

  // Shows the window in front of the others and gives it the focus, restored if minimised: a
  // second start of the tool brings the running one forward.
  void BringToFront();

  // Replace the open dialog and the error dialog, e.g. by recorders in tests; an empty presenter
  // brings back the window's own error dialogs.
  void SetFileChooser(FileChooser chooser);
  void SetErrorPresenter(ErrorPresenter presenter);

  // Hears each stage every load reaches, on the window's thread.
  using LoadListener = std::function<void(LoadId, LoadStage)>;
  void SetLoadListener(LoadListener listener) { m_loadListener = std::move(listener); }
  // Hears each step of a transfer (its handshake, each block) and each transfer that broke off, on
  // the window's thread, in the link's order with the load stages.
  using TransferListener = std::function<void(TransferStep, std::int32_t, std::int32_t)>;
  void SetTransferListener(TransferListener steps, std::function<void()> brokenOff) {
    m_transferListener = std::move(steps);
    m_brokenOffListener = std::move(brokenOff);
  }
  // Whether the latest load's file is still being read: its outcome is not known yet (tests).
  bool LoadBeingRead() const { return m_lastRead != m_lastLoad; }
  // Reads of ROM files go to files from the next load on (tests: slow or failing files).
  void SetRomFileSystem(std::shared_ptr<RomFileSystem> files);

  // Every text status panel 1 can show.
  static QStringList StatusMessages();

  // The name the open dialog offers when it next opens (its FileName).
  const QString& DialogFileName() const { return m_dialogFileName; }

  // The link's state and listeners as they are now, taken on the link thread (tests).
  LinkSnapshot Snapshot() const;
  // Runs change on the link thread with its record and waits for it (tests).
  void ChangeLinkState(const std::function<void(ControllerState&)>& change);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  class ShownEvents;

  // What the link posted since the last call, shown in its order.
  Q_INVOKABLE void DrainLinkEvents();

  void Build(const ListenPlace& place);
  void CreateControls();
  void CreateStatusBar();
  void PlaceStatusPanels();
  void CreateLinks(const ListenPlace& place);
  void WireEvents();
  // Runs command on the link thread, after the commands before it.
  template <typename Command>
  void PostToLink(Command command);

  // Runs a handler's body; an error ending it goes to the presenter and no further.
  template <typename Body>
  void Guarded(Body&& body) noexcept;
  void PresentError(const QString& text) noexcept;
  std::optional<QString> RunOpenDialog();
  // The window's side of the one door: every way of loading comes through here.
  LoadId LoadChosen(LoadSource source, const std::optional<QString>& chosen,
                    const std::optional<std::string>& systemPath = {});
  void Drop(const QMimeData& data);

  // The transfer as the protocol reports it, and the progress bar.
  void TransferStepped(TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal);
  void FileSent();
  // Stop or the emulator leaving in the middle of a transfer: the bar and panel 1 say so.
  void TransferBrokenOff();
  void LoadDone();
  void WatchedFileChanged();
  void Note(const QString& line);
  void LinkError(const QString& text, std::int64_t times);

  // Event handlers.
  void FormCreate();
  void FormCloseQuery();
  void ButOpenClick();
  void ButCloseClick();
  void FileOpen1Execute();
  void ReloadCurrentFile();  // F5

  // The components, owned by the window through Qt's parent tree.
  QString m_dialogFileName;  // OpenDialog's FileName
  QString m_currentFile;     // the file last chosen, by any way: what F5 loads again
  std::optional<std::string> m_currentSystemPath;  // its name as the system gave it, if so
  std::optional<std::string> m_watchedSystemPath;  // the watched file's, likewise
  LoadId m_lastLoad = 0;
  LoadId m_lastRead = 0;  // the latest load whose read has come back
  LoadListener m_loadListener;
  TransferListener m_transferListener;
  std::function<void()> m_brokenOffListener;
  QStatusBar* m_statusBar = nullptr;
  QLabel* m_hintPanel = nullptr;     // panel 0
  QLabel* m_messagePanel = nullptr;  // panel 1
  QTextEdit* m_rich0 = nullptr;
  QPushButton* m_butOpen = nullptr;
  QPushButton* m_butSend = nullptr;
  QPushButton* m_butClose = nullptr;
  QTextEdit* m_rich1 = nullptr;
  QCheckBox* m_cBox5 = nullptr;
  QCheckBox* m_cBox6 = nullptr;
  QCheckBox* m_cBox7 = nullptr;
  QPlainTextEdit* m_memo1 = nullptr;
  std::unique_ptr<TransferBar> m_transferBar;
  RomWatcher* m_watcher = nullptr;

  FileChooser m_chooseFile;
  ErrorPresenter m_presentError;
  std::unique_ptr<ErrorDialogs> m_errorDialogs;
  bool m_shownOnce = false;

  // What the link's events drive; made after the controls, gone before them.
  ControllerState& m_linkState;  // the link thread's
  std::unique_ptr<LogPaneView> m_logView;
  std::unique_ptr<StatusPanelView> m_statusView;
  std::unique_ptr<ShownEvents> m_shownEvents;
  std::unique_ptr<PostedLinkEvents> m_events;
  std::unique_ptr<LinkThread> m_linkThread;
  std::unique_ptr<LinkRoot> m_linkRoot;  // made, used and destroyed on the link thread
  std::unique_ptr<TraceSwitch> m_trace;  // stopped before the link thread goes
};
