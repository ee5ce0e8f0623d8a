// The window's error dialogs. A text stands in one box at a time: while its box is open, the same
// text again only counts, and the box says how many times it came back, so that a flood of one
// error costs one box and not one box (and its memory, and one OK click) per error.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

class QMessageBox;

class ErrorDialogs {
 public:
  // Makes the box for a text, not yet shown; it is left to delete itself when closed.
  using BoxMaker = std::function<QMessageBox*(const QString& text)>;

  explicit ErrorDialogs(BoxMaker makeBox);
  ErrorDialogs(const ErrorDialogs&) = delete;
  ErrorDialogs& operator=(const ErrorDialogs&) = delete;

  // Shows the text in a box of its own, or counts it into the box that shows it already.
  void Show(const QString& text);

  // The line under the text of a box whose text came back so many times.
  static QString RepeatLine(qint64 repeats);

 private:
  struct Open {
    QPointer<QMessageBox> box;
    qint64 repeats = 0;  // since the box opened
    qint64 shown = 0;    // what its line says
  };
  void Refresh();

  BoxMaker m_makeBox;
  QHash<QString, Open> m_open;
  // A storm brings thousands of repeats in one turn of the event loop; the boxes' lines follow
  // them a few times a second, which is as often as anybody reads them.
  QTimer m_refresh;
};
