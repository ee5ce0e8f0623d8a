#include "TKorvexForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStringList>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "Console.h"
#include "ErrorDialogs.h"
#include "FormLayout.h"
#include "LinkThread.h"
#include "LogPaneView.h"
#include "LvsLink.h"
#include "OpenDialog.h"
#include "PortChannel.h"
#include "RomLoader.h"
#include "RomWatcher.h"
#include "StatusPanelView.h"
#include "TimeStamp.h"
#include "TraceSwitch.h"
#include "Translations.h"
#include "Utf8Text.h"
#include "WindowFonts.h"

namespace {

constexpr int kMemoDocumentMargin = 2;
// Updating the bar (a synchronous paint in QProgressBar::setValue, 0.2 ms offscreen here) costs
// more than a pipelined block takes: it shows the latest block at most this often.
constexpr int kBarPaintIntervalMs = 100;

// The pixels a status panel has for its text, inside its frame and behind its indent.
int TextRoom(const QLabel& panel) { return panel.contentsRect().width() - panel.indent(); }

template <typename Widget>
Widget* Place(Widget* widget, const ControlPlace& place) {
  widget->setObjectName(Utf8Text(place.name));
  widget->setGeometry(place.left, place.top, place.width, place.height);
  return widget;
}

QPushButton* MakeButton(QWidget* client, const ControlPlace& place) {
  auto* button = Place(new QPushButton(Utf8Text(place.text), client), place);
  button->setToolTip(Utf8Text(place.hint));
  button->setStatusTip(Utf8Text(place.hint));
  return button;
}

QCheckBox* MakePortBox(QWidget* client, const ControlPlace& place) {
  auto* box = Place(new QCheckBox(Utf8Text(place.text), client), place);
  box->setEnabled(false);  // it only shows whether the port has a client
  return box;
}

QTextEdit* MakeLogPane(QWidget* client, const ControlPlace& place) {
  auto* pane = Place(new QTextEdit(client), place);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pane->setLineWrapMode(QTextEdit::WidgetWidth);
  pane->setTabChangesFocus(true);
  return pane;
}

// The connection lines at the widest time of day in the user's locale: a 12-hour clock's
// "[10:58:58 PM]" is wider than the morning's "[9:05:41 AM]".
QStringList WidestStampedLines(const QFont& bold) {
  const QFontMetrics metrics(bold);
  const QLocale locale;
  // The widest of the stamps at(i) for i in [0, count).
  const auto widestOf = [&](int count, const auto& at) {
    int best = 0;
    int most = -1;
    for (int i = 0; i < count; ++i) {
      const int width = metrics.horizontalAdvance(TimeStampText(locale, at(i)));
      if (width > most) {
        most = width;
        best = i;
      }
    }
    return best;
  };
  // The hour's width does not depend on the minutes': the widest minutes (seconds alike), then the
  // widest hour with them, in 84 measurements rather than a day's 1,440.
  const int minute = widestOf(60, [](int m) { return QTime(0, m, m); });
  const int hour = widestOf(24, [&](int h) { return QTime(h, minute, minute); });
  const QString widest = TimeStampText(locale, QTime(hour, minute, minute));
  QStringList lines;
  for (const PortChannel& channel : kPortChannels) {
    lines << u'[' + widest + Utf8Text(channel.connectedTail)
          << u'[' + widest + Utf8Text(channel.disconnectedTail);
  }
  return lines;
}

// Each connection line keeps to one row, also once the scroll bar takes its room. Measured once
// the style has polished the pane, whose frame and scroll bar it may then make wider.
void FitConnectionLines(QTextEdit& pane) {
  pane.ensurePolished();
  pane.verticalScrollBar()->ensurePolished();
  const int room = pane.contentsRect().width() - pane.verticalScrollBar()->sizeHint().width() -
                   2 * static_cast<int>(pane.document()->documentMargin());
  QFont bold = pane.font();
  bold.setBold(true);
  pane.setFont(LogFontFor(pane.font(), WidestStampedLines(bold), room, pane.devicePixelRatioF()));
}

QPlainTextEdit* MakeMemo(QWidget* client, const ControlPlace& place) {
  QStringList lines;
  for (std::string_view line : kMemoLines) lines << WindowText(line);
  auto* memo = Place(new QPlainTextEdit(lines.join(u'\n'), client), place);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Where a wider font stands in for Tahoma, a wrapped line would push the last one out of sight;
  // one row per line and an edit control's slim margin keep all six in view.
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->document()->setDocumentMargin(kMemoDocumentMargin);
  // Only where neither Tahoma nor its stand-in is there does the font step down until each line
  // fits.
  const int room = memo->contentsRect().width() - 2 * kMemoDocumentMargin - memo->cursorWidth();
  // All six rows in view, descenders included: the margin above and below gives way to a size
  // clear of Tahoma's bitmaps.
  const int height = memo->contentsRect().height();
  const std::vector<TextsInRoom> texts{{lines, room, height}};
  memo->setFont(MemoFontFor(NamedFontAt13Px(kMemoFontFamily, kMemoFontFile),
                            client->devicePixelRatioF(), texts));
  const int spare =
      height - static_cast<int>(lines.size()) * QFontMetrics(memo->font()).lineSpacing();
  memo->document()->setDocumentMargin(std::clamp(spare / 2, 0, kMemoDocumentMargin));
  memo->setEnabled(false);
  return memo;
}

QProgressBar* MakeTransferBar(QWidget* client, const ControlPlace& place) {
  auto* bar = Place(new QProgressBar(client), place);
  bar->setTextVisible(true);
  bar->setAlignment(Qt::AlignCenter);
  bar->reset();
  bar->hide();  // at rest the window shows none
  return bar;
}

// The standard error dialog, to be left open without a nested event loop so that the sockets go on.
// It blocks nothing: a peer that raises the same error again and again must not keep the operator
// from Open File, Stop or closing the window.
QMessageBox* MakeErrorDialog(QWidget* parent, const QString& text) {
  auto* box =
      new QMessageBox(QMessageBox::Critical, parent->windowTitle(), text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  return box;
}

}  // namespace

// What the link tells the window, each call queued as a copy for the window's thread; the link
// goes on at once. The queue is ours (a std::mutex, so that ThreadSanitizer sees the hand-over);
// Qt's event loop only wakes the window when the queue stops being empty. Events still queued
// when the window goes are dropped with it.
class TKorvexForm::PostedEvents final : public LinkEvents {
 public:
  explicit PostedEvents(TKorvexForm& form) : m_form(form) {}

  void AppendLog(const QString& line, LogStyle style) override {
    {
      // Lines a crowd brings faster than the pane lays them out are counted, not queued: the
      // queue stays bounded, and what the window shows next says how many it missed.
      const std::lock_guard lock(m_lock);
      if (m_queue.size() >= kQueuedAtMost) {
        ++m_droppedLines;
        return;
      }
    }
    Post([line, style](TKorvexForm& form) { form.m_logView->AppendLog(line, style); });
  }
  void SetPortTicked(std::uint8_t port, bool ticked) override {
    {
      // Past the bound only the latest state of each box is kept.
      const std::lock_guard lock(m_lock);
      if (m_queue.size() >= kQueuedAtMost && port >= 5 && port <= 7) {
        m_lateTicks[port - 5] = ticked;
        return;
      }
    }
    Post([port, ticked](TKorvexForm& form) { form.m_logView->SetPortTicked(port, ticked); });
  }
  void SetStatusText(std::string_view utf8) override {
    Post([text = std::string(utf8)](TKorvexForm& form) { form.m_statusView->SetStatusText(text); });
  }
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override {
    Post([=](TKorvexForm& form) {
      form.m_statusView->ShowTransferStep(step, blocksSent, blockTotal);
    });
  }
  void ClearDialogFileName() override {
    Post([](TKorvexForm& form) { form.m_statusView->ClearDialogFileName(); });
  }
  void LoadDone() override {
    Post([](TKorvexForm& form) { form.LoadDone(); });
  }
  void LoadReached(LoadId id, LoadStage stage) override {
    Post([id, stage](TKorvexForm& form) {
      form.m_lastRead = std::max(form.m_lastRead, id);
      if (form.m_loadListener) form.m_loadListener(id, stage);
    });
  }
  void TransferBrokenOff() override {
    Post([](TKorvexForm& form) { form.TransferBrokenOff(); });
  }
  void Note(const QString& line) override {
    Post([line](TKorvexForm& form) { form.Note(line); });
  }
  void ShowError(const QString& text, std::int64_t times) override {
    Post([text, times](TKorvexForm& form) { form.LinkError(text, times); });
  }

 private:
  friend class TKorvexForm;
  using Shown = std::function<void(TKorvexForm&)>;

  void Post(Shown shown) {
    bool wake = false;
    {
      const std::lock_guard lock(m_lock);
      wake = m_queue.empty();
      m_queue.push_back(std::move(shown));
    }
    // By name: a functor's slot object would be freed by whichever thread drops it last, behind
    // Qt's own reference count, which ThreadSanitizer cannot see.
    if (wake) QMetaObject::invokeMethod(&m_form, "DrainLinkEvents", Qt::QueuedConnection);
  }

  void Drain() {
    std::vector<Shown> taking;
    std::int64_t dropped = 0;
    std::array<std::optional<bool>, 3> lateTicks;
    {
      const std::lock_guard lock(m_lock);
      taking.swap(m_queue);
      dropped = std::exchange(m_droppedLines, 0);
      lateTicks = std::exchange(m_lateTicks, {});
    }
    for (Shown& shown : taking) shown(m_form);
    for (std::uint8_t index = 0; index < lateTicks.size(); ++index) {
      if (lateTicks[index]) m_form.m_logView->SetPortTicked(5 + index, *lateTicks[index]);
    }
    if (dropped > 0) {
      m_form.m_logView->AppendLog(
          QStringLiteral("(%1 more lines came faster than they could be shown)").arg(dropped),
          LogStyle::Current);
    }
  }

  static constexpr std::size_t kQueuedAtMost = 10000;

  TKorvexForm& m_form;
  std::mutex m_lock;
  std::vector<Shown> m_queue;                      // under m_lock
  std::int64_t m_droppedLines = 0;                 // under m_lock
  std::array<std::optional<bool>, 3> m_lateTicks;  // under m_lock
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
  m_linkThread->Call([this] { m_linkSide.reset(); });
  m_linkThread.reset();
}

void TKorvexForm::DrainLinkEvents() { m_events->Drain(); }

LinkSnapshot TKorvexForm::Snapshot() const {
  LinkSide* side = m_linkSide.get();
  return m_linkThread->Call([side] { return side->Snapshot(); });
}

void TKorvexForm::ChangeLinkState(const std::function<void(ControllerState&)>& change) {
  LinkSide* side = m_linkSide.get();
  m_linkThread->Call([side, &change] { change(side->State()); });
}

template <typename Command>
void TKorvexForm::PostToLink(Command command) {
  m_linkThread->Post([side = m_linkSide.get(), command = std::move(command)] { command(*side); });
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
  m_transferBar = MakeTransferBar(client, kTransferBar);
  m_barPaint.setSingleShot(true);
  m_barPaint.setInterval(kBarPaintIntervalMs);
  connect(&m_barPaint, &QTimer::timeout, this, &TKorvexForm::ApplyBar);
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
  m_events = std::make_unique<PostedEvents>(*this);
  m_linkThread = std::make_unique<LinkThread>();
  LinkLoop& loop = m_linkThread->Loop();
  m_linkSide = m_linkThread->Call([&loop, this, place] {
    return std::make_unique<LinkSide>(loop, m_linkState, *m_events, place);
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
  PostToLink([request](LinkSide& side) { side.Load(request); });
  return request.id;
}

void TKorvexForm::SetRomFileSystem(std::shared_ptr<RomFileSystem> files) {
  PostToLink([files](LinkSide& side) { side.SetFileSystem(files); });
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
  ShowBlocks(step == TransferStep::HandshakeStarted ? 0 : blocksSent, blockTotal);
  if (m_transferListener) m_transferListener(step, blocksSent, blockTotal);
}

void TKorvexForm::ShowBlocks(std::int32_t blocksSent, std::int32_t blockTotal) {
  // An empty image still sends one block.
  m_barBlocks = std::max(blockTotal, 1);
  m_barDone = std::clamp(blocksSent, 0, m_barBlocks);
  m_barDirty = true;
  if (!m_barPaint.isActive()) ApplyBar();
}

void TKorvexForm::ApplyBar() {
  if (!m_barDirty) return;
  m_barDirty = false;
  m_transferBar->show();
  m_transferBar->setEnabled(true);
  if (m_transferBar->maximum() != m_barBlocks) m_transferBar->setRange(0, m_barBlocks);
  m_transferBar->setFormat(
      Utf8Text(kTransferBarFormat).arg(std::min(m_barDone + 1, m_barBlocks)).arg(m_barBlocks));
  m_transferBar->setValue(m_barDone);
  m_barPaint.start();
}

void TKorvexForm::FileSent() {
  if (!m_transferBar->isHidden() || m_barDirty) ShowBlocks(m_barBlocks, m_barBlocks);
}

void TKorvexForm::TransferBrokenOff() {
  if (m_brokenOffListener) m_brokenOffListener();
  // Only a transfer under way breaks off; a finished one keeps its full bar and its "sent".
  if ((m_transferBar->isHidden() && !m_barDirty) || m_barDone >= m_barBlocks) return;
  m_barPaint.stop();
  m_barDirty = false;
  m_transferBar->show();
  if (m_transferBar->maximum() != m_barBlocks) m_transferBar->setRange(0, m_barBlocks);
  m_transferBar->setValue(m_barDone);
  m_transferBar->setFormat(Utf8Text(kTransferBarStoppedFormat).arg(m_barDone + 1).arg(m_barBlocks));
  m_transferBar->setEnabled(false);
  m_statusView->SetStatusText(kTextTransferBrokenOff);
}

void TKorvexForm::LoadDone() {
  m_barDirty = false;
  m_transferBar->setEnabled(true);
  m_transferBar->reset();
  m_transferBar->hide();
}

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
  PostToLink([](LinkSide& side) { side.ErrorTaken(); });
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
  m_linkThread->Call([side = m_linkSide.get()] { side->FormCreate(); });
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void TKorvexForm::FormCloseQuery() {
  // The program ends with its window: its listeners are closed before the close is done.
  m_linkThread->Call([side = m_linkSide.get()] { side->FormCloseQuery(); });
}

void TKorvexForm::ButOpenClick() {
  PostToLink([](LinkSide& side) { side.ButOpenClick(); });
}

void TKorvexForm::ButCloseClick() {
  PostToLink([](LinkSide& side) { side.ButCloseClick(); });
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
