// The window's controls as its layout places them, and the fonts fitted to what they must show.
#pragma once

#include <QString>
#include <QStringList>

#include "FormLayout.h"
#include "Utf8Text.h"

class QCheckBox;
class QFont;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QWidget;

// Names and places widget as place says.
template <typename Widget>
Widget* Place(Widget* widget, const ControlPlace& place) {
  widget->setObjectName(Utf8Text(place.name));
  widget->setGeometry(place.left, place.top, place.width, place.height);
  return widget;
}

QPushButton* MakeButton(QWidget* client, const ControlPlace& place);
QCheckBox* MakePortBox(QWidget* client, const ControlPlace& place);
QTextEdit* MakeLogPane(QWidget* client, const ControlPlace& place);
QPlainTextEdit* MakeMemo(QWidget* client, const ControlPlace& place);
// The standard error dialog, to be left open without a nested event loop so that the sockets go on.
QMessageBox* MakeErrorDialog(QWidget* parent, const QString& text);

// The connection lines at the widest time of day in the user's locale, in bold.
QStringList WidestStampedLines(const QFont& bold);
// Gives the log pane a font in which each connection line keeps to one row.
void FitConnectionLines(QTextEdit& pane);

// The pixels a status panel has for its text, inside its frame and behind its indent.
int TextRoom(const QLabel& panel);
