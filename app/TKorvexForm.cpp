#include "TKorvexForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStringList>
#include <QTextEdit>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "Console.h"
#include "ErrorDialogs.h"
#include "FormControls.h"
#include "FormLayout.h"
#include "LinkThread.h"
#include "LogPaneView.h"
#include "LvsLink.h"
#include "OpenDialog.h"
#include "PostedLinkEvents.h"
#include "RomLoader.h"
#include "RomWatcher.h"
#include "StatusPanelView.h"
#include "TraceSwitch.h"
#include "TransferBar.h"
#include "Translations.h"
#include "Utf8Text.h"
#include "WindowFonts.h"

// What the link's events do to the window, on the window's thread, as PostedLinkEvents plays them.
class TKorvexForm::ShownEvents final : public LinkEvents {
 public:
  explicit ShownEvents(TKorvexForm& form) : m_form(form) {}

  void AppendLog(const QString& line, LogStyle style) override {
    m_form.m_logView->AppendLog(line, style);
  }
  void SetPortTicked(std::uint8_t port, bool ticked) override {
    m_form.m_logView->SetPortTicked(port, ticked);
  }
  void SetStatusText(std::string_view utf8) override { m_form.m_statusView->SetStatusText(utf8); }
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    m_form.m_statusView->ShowTransferStep(step, blocksSent, blockTotal);
  }
  void ClearDialogFileName() override { m_form.m_statusView->ClearDialogFileName(); }
  void LoadDone() override { m_form.LoadDone(); }
  void LoadReached(LoadId id, LoadStage stage) override {
    m_form.m_lastRead = std::max(m_form.m_lastRead, id);
    if (m_form.m_loadListener) m_form.m_loadListener(id, stage);
  }
  void TransferBrokenOff() override { m_form.TransferBrokenOff(); }
  void Note(const QString& line) override { m_form.Note(line); }
  void ShowError(const QString& text, std::int64_t times) override {
    m_form.LinkError(text, times);
  }

 private:
  TKorvexForm& m_form;
};

TKorvexForm::TKorvexForm(ControllerState& state, QWidget* parent)
    : QMainWindow(parent), m_linkState(state) {
  Build(ListenPlace{});
}

TKorvexForm::TKorvexForm(ControllerState& state, const ListenPlace& place, QWidget* parent)
    : QMainWindow(parent), m_linkState(state) {
  Build(place);
}

TKorvexForm::TKorvexForm(ControllerState& state, std::array<std::uint16_t, 3> tcpPorts,
                         QWidget* parent)
    : QMainWindow(parent), m_linkState(state) {
  ListenPlace place;
  place.tcpPorts = tcpPorts;
  Build(place);
}

TKorvexForm::~TKorvexForm() {
  m_trace.reset();
  // The link's objects go on its own thread, their sockets without reaching any handler; then
  // the thread ends. What it posted meanwhile goes with this window.
  m_linkThread->Call([this] { m_linkRoot.reset(); });
  m_linkThread.reset();
}

void TKorvexForm::DrainLinkEvents() { m_events->Drain(); }

LinkSnapshot TKorvexForm::Snapshot() const {
  LinkRoot* side = m_linkRoot.get();
  return m_linkThread->Call([side] { return side->Snapshot(); });
}

void TKorvexForm::ChangeLinkState(const std::function<void(ControllerState&)>& change) {
  LinkRoot* side = m_linkRoot.get();
  m_linkThread->Call([side, &change] { change(side->State()); });
}

template <typename Command>
void TKorvexForm::PostToLink(Command command) {
  m_linkThread->Post([side = m_linkRoot.get(), command = std::move(command)] { command(*side); });
}

void TKorvexForm::Build(const ListenPlace& place) {
  m_chooseFile = [this] { return RunOpenDialog(); };
  m_errorDialogs = std::make_unique<ErrorDialogs>(
      [this](const QString& text) { return MakeErrorDialog(this, text); });
  SetErrorPresenter(nullptr);

  CreateControls();
  CreateStatusBar();
  CreateLinks(place);
  // Two tools side by side are told apart by their ports; port 0 (any free one) is no choice.
  if (place.tcpPorts != ListenPlace::kUsualPorts &&
      std::ranges::find(place.tcpPorts, 0) == place.tcpPorts.end()) {
    setWindowTitle(windowTitle() +
                   QStringLiteral(" — %1").arg(QString::fromStdString(PortsText(place.tcpPorts))));
  }
  WireEvents();
  FormCreate();
}

void TKorvexForm::CreateControls() {
  setWindowTitle(WindowText(kCaption));
  setFixedSize(kClientWidth, kClientHeight);

  QPalette buttonFace = palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    buttonFace.setColor(group, QPalette::Window, buttonFace.color(group, QPalette::Button));
  }
  setPalette(buttonFace);
  setFont(FormFontFor(devicePixelRatioF()));

  auto* client = new QWidget(this);
  setCentralWidget(client);

  m_rich0 = MakeLogPane(client, kRich0);
  m_butOpen = MakeButton(client, kButOpen);
  m_butSend = MakeButton(client, kButSend);
  m_butClose = MakeButton(client, kButClose);
  m_rich1 = MakeLogPane(client, kRich1);
  m_cBox5 = MakePortBox(client, kPortBoxes[0]);
  m_cBox6 = MakePortBox(client, kPortBoxes[1]);
  m_cBox7 = MakePortBox(client, kPortBoxes[2]);
  m_memo1 = MakeMemo(client, kMemo1);
  m_transferBar = std::make_unique<TransferBar>(client, kTransferBar);
  setAcceptDrops(true);
  // The log panes take dropped text as editors do, but a dropped file is the window's.
  m_rich0->viewport()->installEventFilter(this);
  m_rich1->viewport()->installEventFilter(this);

  // Disabled controls are skipped, so Tab cycles Rich0, Stop, Start, Open File, Rich1.
  QWidget::setTabOrder(m_rich0, m_butClose);
  QWidget::setTabOrder(m_butClose, m_butOpen);
  QWidget::setTabOrder(m_butOpen, m_butSend);
  QWidget::setTabOrder(m_butSend, m_rich1);
  QWidget::setTabOrder(m_rich1, m_cBox5);
  QWidget::setTabOrder(m_cBox5, m_cBox6);
  QWidget::setTabOrder(m_cBox6, m_cBox7);
  QWidget::setTabOrder(m_cBox7, m_memo1);
  m_rich0->setFocus();
}

void TKorvexForm::CreateStatusBar() {
  m_statusBar = new QStatusBar(this);
  m_statusBar->setObjectName(QStringLiteral("StatusBar"));
  m_statusBar->setSizeGripEnabled(false);
  m_statusBar->setFixedHeight(kStatusBarHeight);
  setStatusBar(m_statusBar);

  // Two panels of our own, placed by hand: showMessage() would hide them, and the bar's layout
  // would move them off the left edge.
  for (QLabel** panel : {&m_hintPanel, &m_messagePanel}) {
    *panel = new QLabel(m_statusBar);
    (*panel)->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    (*panel)->setIndent(2);
    (*panel)->setTextFormat(Qt::PlainText);
  }
  m_hintPanel->setObjectName(QStringLiteral("StatusPanel0"));
  m_messagePanel->setObjectName(QStringLiteral("StatusPanel1"));
  m_statusBar->installEventFilter(this);
  m_statusBar->resize(kClientWidth, kStatusBarHeight);
  PlaceStatusPanels();

  // One font for both panels, in which every hint and every message is whole.
  QStringList hints;
  for (const ControlPlace& button : {kButSend, kButOpen, kButClose}) hints << Utf8Text(button.hint);
  m_statusBar->setFont(StatusBarFontFor(
      {{hints, TextRoom(*m_hintPanel)}, {StatusMessages(), TextRoom(*m_messagePanel)}},
      devicePixelRatioF()));
}

QStringList TKorvexForm::StatusMessages() {
  QStringList texts;
  for (std::string_view text :
       {kTextFileChosen, kTextFileTooLarge, kTextFileNotOpened, kTextFileSent,
        kTextTransferBrokenOff, kTextDropOneFileOnly, kTextDropNotAFile}) {
    texts << WindowText(text);
  }
  return texts;
}

void TKorvexForm::PlaceStatusPanels() {
  const int height = m_statusBar->height();
  m_hintPanel->setGeometry(0, 0, kHintPanelWidth, height);
  m_messagePanel->setGeometry(kHintPanelWidth, 0, m_statusBar->width() - kHintPanelWidth, height);
}

void TKorvexForm::CreateLinks(const ListenPlace& place) {
  m_logView = std::make_unique<LogPaneView>(*m_rich0, std::array{m_cBox5, m_cBox6, m_cBox7});
  m_statusView = std::make_unique<StatusPanelView>(*m_messagePanel, m_dialogFileName);
  m_statusView->SetTransferListeners(
      [this](TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal) {
        TransferStepped(step, blocksSent, blockTotal);
      },
      [this] { FileSent(); });
  m_shownEvents = std::make_unique<ShownEvents>(*this);
  m_events = std::make_unique<PostedLinkEvents>(*this, "DrainLinkEvents", *m_shownEvents);
  m_linkThread = std::make_unique<LinkThread>();
  LinkLoop& loop = m_linkThread->Loop();
  m_linkRoot = m_linkThread->Call([&loop, this, place] {
    return std::make_unique<LinkRoot>(loop, m_linkState, *m_events, place);
  });
  m_trace = std::make_unique<TraceSwitch>(*m_linkThread, *m_events);
}

void TKorvexForm::StartTrace(const QString& path) { m_trace->Start(path); }

void TKorvexForm::StopTrace() { m_trace->Stop(); }

void TKorvexForm::WireEvents() {
  connect(m_butOpen, &QPushButton::clicked, this, &TKorvexForm::ButOpenClick);
  connect(m_butClose, &QPushButton::clicked, this, &TKorvexForm::ButCloseClick);
  connect(m_butSend, &QPushButton::clicked, this, &TKorvexForm::FileOpen1Execute);
  // The keys of a development cycle: open a file, and load the one just built again.
  connect(new QShortcut(QKeySequence::Open, this), &QShortcut::activated, this,
          &TKorvexForm::FileOpen1Execute);
  connect(new QShortcut(QKeySequence(Qt::Key_F5), this), &QShortcut::activated, this,
          &TKorvexForm::ReloadCurrentFile);
  // A trace of the wire for a bug report, where no console gives --trace.
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this), &QShortcut::activated, this,
          [this] { m_trace->Toggle(); });
}

void TKorvexForm::SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

void TKorvexForm::SetErrorPresenter(ErrorPresenter presenter) {
  if (!presenter) presenter = [this](const QString& text) { m_errorDialogs->Show(text); };
  m_presentError = std::move(presenter);
}

bool TKorvexForm::event(QEvent* event) {
  if (event->type() == QEvent::StatusTip) {
    // Entering a control with a hint sends it, leaving sends an empty one.
    m_hintPanel->setText(static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  return QMainWindow::event(event);
}

bool TKorvexForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_statusBar && event->type() == QEvent::Resize) PlaceStatusPanels();
  if (watched == m_rich0->viewport() || watched == m_rich1->viewport()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (drag->mimeData()->hasUrls()) {
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      if (drop->mimeData()->hasUrls()) {
        drop->acceptProposedAction();
        Drop(*drop->mimeData());
        return true;
      }
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TKorvexForm::showEvent(QShowEvent* event) {
  if (!m_shownOnce && !event->spontaneous()) {
    m_shownOnce = true;
    FitConnectionLines(*m_rich0);
    if (const QScreen* desktop = screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(desktop->geometry().center());
      move(frame.topLeft());
    }
  }
  QMainWindow::showEvent(event);
}

void TKorvexForm::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
}

void TKorvexForm::dragEnterEvent(QDragEnterEvent* event) {
  // Anything may come; what is not one local file gets its answer in panel 1 at the drop.
  event->acceptProposedAction();
}

void TKorvexForm::dropEvent(QDropEvent* event) {
  event->acceptProposedAction();
  Drop(*event->mimeData());
}

void TKorvexForm::Drop(const QMimeData& data) {
  Guarded([&] {
    const QList<QUrl> urls = data.urls();
    if (urls.size() > 1) {
      m_statusView->SetStatusText(kTextDropOneFileOnly);
    } else if (urls.size() != 1 || !urls.front().isLocalFile()) {
      m_statusView->SetStatusText(kTextDropNotAFile);
    } else {
      LoadChosen(LoadSource::Drop, urls.front().toLocalFile());
    }
  });
}

LoadId TKorvexForm::LoadFile(const QString& path, const std::optional<std::string>& systemPath) {
  LoadId id = 0;
  Guarded([&] { id = LoadChosen(LoadSource::Named, path, systemPath); });
  return id;
}

LoadId TKorvexForm::LoadChosen(LoadSource source, const std::optional<QString>& chosen,
                               const std::optional<std::string>& systemPath) {
  LoadRequest request{++m_lastLoad, source, std::nullopt};
  if (chosen) {
    if (source != LoadSource::Watch) {
      m_currentFile = *chosen;
      m_currentSystemPath = systemPath;
      if (const QString note = RememberRomFolder(*chosen); !note.isEmpty()) Note(note);
      m_dialogFileName = *chosen;
    }
    request.path = systemPath ? *systemPath : chosen->toStdString();
  }
  PostToLink([request](LinkRoot& side) { side.Load(request); });
  return request.id;
}

void TKorvexForm::SetRomFileSystem(std::shared_ptr<RomFileSystem> files) {
  PostToLink([files](LinkRoot& side) { side.SetFileSystem(files); });
}

void TKorvexForm::BringToFront() {
  // Restored as it was before (maximised stays maximised), not merely shown normal.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  // The offscreen platform has no stacking order and would only warn on stderr.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) raise();
  activateWindow();
}

void TKorvexForm::WatchFile(const QString& path, const std::optional<std::string>& systemPath) {
  delete m_watcher;
  m_watchedSystemPath = systemPath;
  m_watcher = new RomWatcher(path, systemPath, this);
  connect(m_watcher, &RomWatcher::Changed, this, &TKorvexForm::WatchedFileChanged);
}

void TKorvexForm::TransferStepped(TransferStep step, std::int32_t blocksSent,
                                  std::int32_t blockTotal) {
  m_transferBar->Step(step, blocksSent, blockTotal);
  if (m_transferListener) m_transferListener(step, blocksSent, blockTotal);
}

void TKorvexForm::FileSent() { m_transferBar->FileSent(); }

void TKorvexForm::TransferBrokenOff() {
  if (m_brokenOffListener) m_brokenOffListener();
  // Only a transfer under way breaks off; a finished one keeps its full bar and its "sent".
  if (m_transferBar->BreakOff()) m_statusView->SetStatusText(kTextTransferBrokenOff);
}

void TKorvexForm::LoadDone() { m_transferBar->Clear(); }

void TKorvexForm::WatchedFileChanged() {
  Guarded([this] { LoadChosen(LoadSource::Watch, m_watcher->Path(), m_watchedSystemPath); });
}

void TKorvexForm::Note(const QString& line) {
  m_logView->AppendLog(line, LogStyle::Current);
  // Whoever started the program with --watch sees it in the terminal as well.
  WriteConsoleText(ConsoleStream::Err, QStringLiteral("korvex-lvs: %1\n").arg(line), Unseen::Drop);
}

template <typename Body>
void TKorvexForm::Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    PresentError(QString::fromUtf8(error.what()));
  } catch (...) {
    PresentError(QStringLiteral("Unknown error"));
  }
}

void TKorvexForm::LinkError(const QString& text, std::int64_t times) {
  for (std::int64_t shown = 0; shown < times; ++shown) PresentError(text);
  PostToLink([](LinkRoot& side) { side.ErrorTaken(); });
}

void TKorvexForm::PresentError(const QString& text) noexcept {
  try {
    if (m_presentError) m_presentError(text);
  } catch (...) {
    // Nothing is left to show it with; the event loop must go on regardless.
  }
}

std::optional<QString> TKorvexForm::RunOpenDialog() {
  QFileDialog dialog(this);
  SetUpOpenDialog(dialog, m_dialogFileName, LastRomFolder());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front();
}

void TKorvexForm::FormCreate() {
  // The listeners are up and their lines shown before the window is: a test or a script may use
  // the ports at once.
  m_linkThread->Call([side = m_linkRoot.get()] { side->FormCreate(); });
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void TKorvexForm::FormCloseQuery() {
  // The program ends with its window: its listeners are closed before the close is done.
  m_linkThread->Call([side = m_linkRoot.get()] { side->FormCloseQuery(); });
}

void TKorvexForm::ButOpenClick() {
  PostToLink([](LinkRoot& side) { side.ButOpenClick(); });
}

void TKorvexForm::ButCloseClick() {
  PostToLink([](LinkRoot& side) { side.ButCloseClick(); });
}

void TKorvexForm::FileOpen1Execute() {
  Guarded([this] { LoadChosen(LoadSource::Dialog, m_chooseFile()); });
}

void TKorvexForm::ReloadCurrentFile() {
  // As if the dialog had been answered with the same file again; before any, as if cancelled.
  Guarded([this] {
    if (m_currentFile.isEmpty()) {
      LoadChosen(LoadSource::Reload, std::nullopt);
    } else {
      LoadChosen(LoadSource::Reload, m_currentFile, m_currentSystemPath);
    }
  });
}
