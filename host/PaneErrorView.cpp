#include "PaneErrorView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

PaneErrorView::PaneErrorView(const std::string& message, QWidget* parent) : QWidget(parent) {
  setObjectName("paneError");
  auto* icon = new QLabel(this);
  int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(extent, extent));
  icon->setAlignment(Qt::AlignTop);

  auto* heading =
      new QLabel(QCoreApplication::translate("PaneErrorView", "This preference pane cannot be shown."), this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);

  auto* reason = new QLabel(QString::fromStdString(message), this);
  reason->setObjectName("reason");
  reason->setTextFormat(Qt::PlainText);
  reason->setWordWrap(true);
  reason->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* hint = new QLabel(
      QCoreApplication::translate("PaneErrorView",
                                  "Reinstalling the software that came with the pane puts its files back."),
      this);
  hint->setWordWrap(true);

  // Closing the view closes its window, which ends the host.
  auto* close = new QPushButton(QCoreApplication::translate("PaneErrorView", "Close"), this);
  close->setObjectName("close");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, [this] { window()->close(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close);

  auto* texts = new QVBoxLayout;
  texts->addWidget(heading);
  texts->addWidget(reason);
  texts->addWidget(hint);
  texts->addStretch();
  texts->addLayout(buttons);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->addWidget(icon);
  layout->addLayout(texts, 1);
  resize(560, 220);
}
