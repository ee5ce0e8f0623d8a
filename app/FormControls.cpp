#include "FormControls.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <algorithm>
#include <string_view>
#include <vector>

#include "PortChannel.h"
#include "TimeStamp.h"
#include "Translations.h"
#include "WindowFonts.h"

namespace {

constexpr int kMemoDocumentMargin = 2;

}  // namespace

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

int TextRoom(const QLabel& panel) { return panel.contentsRect().width() - panel.indent(); }
