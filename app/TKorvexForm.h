// The operator's window: every control with its place and texts, the three listeners, the wiring of
// each event to its handler, and the guard that turns an error ending a handler into the error
// dialog while the event loop goes on.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ControllerState.h"
#include "StatusView.h"

class ErrorDialogs;
class QCheckBox;
class QLabel;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTextEdit;
class LogPaneView;
class LvsLink;
class PortLinks;
class RomFileSystem;
class RomLoader;
class RomWatcher;
class ServerConnection;
class ServerSocket;
class StatusPanelView;

class TKorvexForm : public QMainWindow {
  Q_OBJECT
 public:
  // Asks the operator for a ROM file: the path, or nullopt when cancelled.
  using FileChooser = std::function<std::optional<QString>()>;
  // Shows the text of an error that ended a handler.
  using ErrorPresenter = std::function<void(const QString&)>;

  // Listens on TCP 30360-30362.
  explicit TKorvexForm(ControllerState& state, QWidget* parent = nullptr);
  // Listens on the given TCP ports instead (0: any free one); they are in use before this returns.
  TKorvexForm(ControllerState& state, std::array<std::uint16_t, 3> tcpPorts,
              QWidget* parent = nullptr);
  ~TKorvexForm() override;

  // Loads the file as if the operator had chosen it in the Open File dialog.
  void LoadFile(const QString& path);
  // Loads path again whenever it changes on disk; a change during a transfer waits for its end
  // or for the next handshake, so that no block mixes two images.
  void WatchFile(const QString& path);

  // Replace the open dialog and the error dialog, e.g. by recorders in tests; an empty presenter
  // brings back the window's own error dialogs.
  void SetFileChooser(FileChooser chooser);
  void SetErrorPresenter(ErrorPresenter presenter);

  // Every text status panel 1 can show.
  static QStringList StatusMessages();

  // The name the open dialog offers when it next opens (its FileName).
  const QString& DialogFileName() const { return m_dialogFileName; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void Build(const std::optional<std::array<std::uint16_t, 3>>& tcpPorts);
  void CreateControls();
  void CreateStatusBar();
  void PlaceStatusPanels();
  void CreateLinks(const std::optional<std::array<std::uint16_t, 3>>& tcpPorts);
  void WireEvents();

  // Runs a handler's body; an error ending it goes to the presenter and no further.
  template <typename Body>
  void Guarded(Body&& body) noexcept;
  void PresentError(const QString& text) noexcept;
  std::optional<QString> RunOpenDialog();
  void LoadChosen(const std::optional<QString>& chosen);
  void Drop(const QMimeData& data);

  // The transfer as the protocol reports it, the progress bar and the watched file's reloads.
  void TransferStepped(TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal);
  void ShowBlocks(std::int32_t blocksSent, std::int32_t blockTotal);
  void ApplyBar();
  void FileSent();
  void ImageAccepted();
  void WatchedFileChanged();
  void ReloadWatchedFile(bool atHandshake);
  void Note(const QString& line);

  // Event handlers.
  void FormCreate();
  void FormCloseQuery();
  void ButOpenClick();
  void ButCloseClick();
  void FileOpen1Execute();
  void Server0ClientConnect(ServerConnection* connection);
  void Server1ClientConnect(ServerConnection* connection);
  void Server2ClientConnect(ServerConnection* connection);
  void Server0ClientDisconnect(ServerConnection* connection);
  void Server1ClientDisconnect(ServerConnection* connection);
  void Server2ClientDisconnect(ServerConnection* connection);
  void Server0ClientRead(ServerConnection* connection, std::uint8_t byte);
  void Server1ClientRead(ServerConnection* connection, std::uint8_t byte);
  void Server2ClientRead(ServerConnection* connection, std::uint8_t byte);

  ControllerState& m_state;

  // The components, owned by the window through Qt's parent tree.
  QString m_dialogFileName;  // OpenDialog's FileName
  QStatusBar* m_statusBar = nullptr;
  QLabel* m_hintPanel = nullptr;     // panel 0
  QLabel* m_messagePanel = nullptr;  // panel 1
  ServerSocket* m_server0 = nullptr;
  QTextEdit* m_rich0 = nullptr;
  QPushButton* m_butOpen = nullptr;
  QPushButton* m_butSend = nullptr;
  QPushButton* m_butClose = nullptr;
  ServerSocket* m_server1 = nullptr;
  ServerSocket* m_server2 = nullptr;
  QTextEdit* m_rich1 = nullptr;
  QCheckBox* m_cBox5 = nullptr;
  QCheckBox* m_cBox6 = nullptr;
  QCheckBox* m_cBox7 = nullptr;
  QPlainTextEdit* m_memo1 = nullptr;
  QProgressBar* m_transferBar = nullptr;
  RomWatcher* m_watcher = nullptr;
  QTimer m_barPaint;  // runs from one update of the bar until the next may come
  std::int32_t m_barDone = 0;
  std::int32_t m_barBlocks = 1;
  bool m_barDirty = false;  // blocks done or total moved since the bar last showed them

  FileChooser m_chooseFile;
  ErrorPresenter m_presentError;
  std::unique_ptr<ErrorDialogs> m_errorDialogs;
  bool m_shownOnce = false;
  bool m_transferRunning = false;  // from a handshake's start to its completion text
  bool m_reloadPending = false;    // the watched file changed while a transfer ran
  bool m_quietLoad = false;        // a reload at a handshake's start: no InitLVS inside it

  // What the handlers drive; made after the controls, gone before them.
  std::unique_ptr<LogPaneView> m_logView;
  std::unique_ptr<StatusPanelView> m_statusView;
  std::unique_ptr<PortLinks> m_links;
  std::unique_ptr<LvsLink> m_link;
  std::unique_ptr<RomFileSystem> m_files;
  std::unique_ptr<RomLoader> m_romLoader;
};
