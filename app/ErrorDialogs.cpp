#include "ErrorDialogs.h"

#include <QDialog>
#include <QMessageBox>

namespace {

constexpr int kRefreshMs = 100;

}  // namespace

ErrorDialogs::ErrorDialogs(BoxMaker makeBox) : m_makeBox(std::move(makeBox)) {
  m_refresh.setSingleShot(true);
  m_refresh.setInterval(kRefreshMs);
  // Connections made with the timer as context end with this object; the boxes may outlive it.
  QObject::connect(&m_refresh, &QTimer::timeout, &m_refresh, [this] { Refresh(); });
}

void ErrorDialogs::Show(const QString& text) {
  auto found = m_open.find(text);
  if (found != m_open.end() && found->box) {
    ++found->repeats;
    if (!m_refresh.isActive()) m_refresh.start();
    // Hidden without being answered, it would swallow the repeats unseen.
    if (!found->box->isVisible()) found->box->show();
    return;
  }

  QMessageBox* box = m_makeBox(text);
  if (box == nullptr) return;
  m_open.insert(text, Open{box});
  // Closed by OK, Escape or the title bar's close: the text's next arrival opens a box anew.
  QObject::connect(box, &QDialog::finished, &m_refresh, [this, text, box] {
    const auto open = m_open.constFind(text);
    if (open != m_open.cend() && open->box == box) m_open.erase(open);
  });
  box->show();
}

QString ErrorDialogs::RepeatLine(qint64 repeats) {
  return repeats == 1 ? QStringLiteral("Repeated 1 more time.")
                      : QStringLiteral("Repeated %1 more times.").arg(repeats);
}

void ErrorDialogs::Refresh() {
  for (auto open = m_open.begin(); open != m_open.end();) {
    if (!open->box) {
      open = m_open.erase(open);
      continue;
    }
    if (open->repeats != open->shown) {
      open->shown = open->repeats;
      open->box->setInformativeText(RepeatLine(open->repeats));
    }
    ++open;
  }
}
