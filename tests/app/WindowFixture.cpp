#include "WindowFixture.h"

#include <QLabel>
#include <QTest>
#include <array>
#include <cstdint>

void WindowFixture::SetUp() {
  window = std::make_unique<TKorvexForm>(*state, std::array<std::uint16_t, 3>{0, 0, 0});
  window->SetErrorPresenter([this](const QString& text) { errors.push_back(text); });
}

QLabel* WindowFixture::Panel(int index) {
  return Control<QLabel>(index == 0 ? "StatusPanel0" : "StatusPanel1");
}

void WindowFixture::ShowActive() {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
}

QStringList WindowFixture::Lines(const QTextEdit* pane) {
  return pane->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}
