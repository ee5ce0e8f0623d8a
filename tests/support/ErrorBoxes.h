// The error boxes on screen, as the operator sees them.
#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QRegularExpression>
#include <QString>

inline QList<QMessageBox*> VisibleErrorBoxes() {
  QList<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) boxes << box;
  }
  return boxes;
}

// How many times the boxes on screen say the text came: once for each box that shows it, and the
// repeats its informative line counts.
inline qint64 TimesShown(const QString& text) {
  static const QRegularExpression number(QStringLiteral("\\d+"));
  qint64 times = 0;
  for (const QMessageBox* box : VisibleErrorBoxes()) {
    if (box->text() != text) continue;
    const QRegularExpressionMatch repeats = number.match(box->informativeText());
    times += 1 + (repeats.hasMatch() ? repeats.captured().toLongLong() : 0);
  }
  return times;
}
