#include "PaneWindow.h"

#include <algorithm>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// A plain QWidget reads as a filler to assistive technologies; this one is the pane's window,
// named by its title.
QAccessibleInterface* accessibleWindow(const QString&, QObject* object) {
  if (auto* window = dynamic_cast<PaneWindow*>(object)) {
    return new QAccessibleWidget(window, QAccessible::Window);
  }
  return nullptr;
}

}  // namespace

PaneWindow::PaneWindow(QWidget* parent) : QWidget(parent) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(accessibleWindow);
    return true;
  }();
  (void)factoryInstalled;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The program has this one window: closing it is quitting. While a sheet is up, the window's
  // keys are the sheet's to take (AlertDialog).
  for (QKeySequence keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::CTRL | Qt::Key_Q)}) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
  }
}

void PaneWindow::setContent(std::unique_ptr<QWidget> content) {
  // The layout's own size (a Designer form's geometry) unless its contents need more.
  QSize size = content->size().expandedTo(content->sizeHint());
  QWidget& shown = *content;
  layout()->addWidget(content.release());
  setFixedSize(size.expandedTo(minimumSizeHint()));
  orderTabsByPlace(shown);
  for (auto* button : shown.findChildren<QPushButton*>()) {
    button->installEventFilter(this);
  }
}

void PaneWindow::orderTabsByPlace(QWidget& content) {
  // Where everything stands once laid out at the window's size.
  layout()->activate();
  if (content.layout()) {
    content.layout()->activate();
  }
  std::vector<QWidget*> focusable;
  for (auto* widget : content.findChildren<QWidget*>()) {
    if (widget->focusPolicy() & Qt::TabFocus) {
      focusable.push_back(widget);
    }
  }
  auto place = [&content](const QWidget* widget) { return widget->mapTo(&content, QPoint(0, 0)); };
  std::stable_sort(focusable.begin(), focusable.end(), [&](const QWidget* a, const QWidget* b) {
    const QPoint pa = place(a), pb = place(b);
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  for (std::size_t i = 1; i < focusable.size(); ++i) {
    QWidget::setTabOrder(focusable[i - 1], focusable[i]);
  }
  if (!focusable.empty()) {
    // As though tabbed to, so that the style draws the focus where the keyboard will act.
    focusable.front()->setFocus(Qt::TabFocusReason);
  }
}

bool PaneWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && (key == Qt::Key_Return || key == Qt::Key_Enter) && button->isEnabled()) {
      button->animateClick();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PaneWindow::bringToFront() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

QPixmap PaneWindow::snapshot(QWidget* sheet) const {
  QPixmap shot = const_cast<PaneWindow*>(this)->grab();
  if (sheet && sheet->isVisible()) {
    QPainter painter(&shot);
    QRect where(sheet->mapToGlobal(QPoint()) - mapToGlobal(QPoint()), sheet->size());
    painter.drawPixmap(where.topLeft(), sheet->grab());
    // A window manager would frame the dialog; without one, an outline sets it off the pane.
    painter.setPen(palette().color(QPalette::Shadow));
    painter.drawRect(where.adjusted(0, 0, -1, -1));
  }
  return shot;
}
