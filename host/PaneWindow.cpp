#include "PaneWindow.h"

#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

PaneWindow::PaneWindow(QWidget* parent) : QWidget(parent) {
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
  layout()->addWidget(content.release());
  setFixedSize(size.expandedTo(minimumSizeHint()));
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
