#include "AlertDialog.h"

#include <QCoreApplication>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include "AppKit/AlertSheet.h"

namespace {

QStyle::StandardPixmap iconFor(NSAlertStyle style) {
  switch (style) {
    case NSAlertStyle::Informational:
      return QStyle::SP_MessageBoxInformation;
    case NSAlertStyle::Critical:
      return QStyle::SP_MessageBoxCritical;
    case NSAlertStyle::Warning:
      break;
  }
  return QStyle::SP_MessageBoxWarning;
}

// What the sheet's icon says, for a screen reader.
QString iconNameFor(NSAlertStyle style) {
  switch (style) {
    case NSAlertStyle::Informational:
      return QCoreApplication::translate("AlertDialog", "Information");
    case NSAlertStyle::Critical:
      return QCoreApplication::translate("AlertDialog", "Error");
    case NSAlertStyle::Warning:
      break;
  }
  return QCoreApplication::translate("AlertDialog", "Warning");
}

QLabel* textLabel(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

AlertDialog::AlertDialog(const NSAlert& alert, QWidget* parent)
    // Where the platform has sheets Qt shows one; elsewhere it is a dialog that stays with its
    // window (transient for it), with a title and a close button (which cancels) and nothing to
    // minimise or maximise it apart from the window it belongs to.
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("alertSheet");
  setWindowModality(Qt::WindowModal);
  setWindowTitle(QString::fromStdString(alert.messageText()));

  auto* icon = new QLabel(this);
  int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(iconFor(alert.alertStyle()), nullptr, this).pixmap(extent, extent));
  icon->setAlignment(Qt::AlignTop);
  icon->setAccessibleName(iconNameFor(alert.alertStyle()));

  auto* message = textLabel(alert.messageText(), this);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);

  auto* texts = new QVBoxLayout;
  texts->addWidget(message);
  if (!alert.informativeText().empty()) {
    texts->addWidget(textLabel(alert.informativeText(), this));
  }

  auto* row = new QHBoxLayout;
  row->addStretch();
  const auto& titles = alert.buttonTitles();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    auto* button = new QPushButton(QString::fromStdString(titles[i]), this);
    NSModalResponse code = NSAlert::returnCodeForButtonAt(i);
    bool first = i == 0;
    // A push button in a dialog answers Return while it has the focus unless told not to.
    button->setAutoDefault(false);
    button->setDefault(first);
    connect(button, &QPushButton::clicked, this, [this, code] { finishWith(code); });
    row->addWidget(button);
    buttons_.push_back(button);
  }
  if (!buttons_.empty()) {
    buttons_.front()->setFocus();
  }

  auto* body = new QHBoxLayout;
  body->addWidget(icon);
  body->addLayout(texts, 1);
  // The window under a window-modal dialog takes no keys, so its Ctrl+Q would be lost while the
  // sheet is up; quitting closes the window, which ends the sheet as Escape does. Ctrl+W stays
  // with the window: a sheet is not closed that way.
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this, [this] {
    if (parentWidget()) {
      parentWidget()->window()->close();
    }
  });

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body);
  layout->addLayout(row);
  // As wide as a sheet, as tall as its text needs.
  constexpr int kWidth = 440;
  setFixedWidth(kWidth);
  setFixedHeight(hasHeightForWidth() ? heightForWidth(kWidth) : sizeHint().height());
}

void AlertDialog::answer(NSModalResponse returnCode) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (NSAlert::returnCodeForButtonAt(i) == returnCode) {
      buttons_[i]->click();
      return;
    }
  }
  finishWith(returnCode);
}

NSModalResponse AlertDialog::returnCode() const {
  return returnCode_.value_or(AlertSheet::cancelReturnCode());
}

void AlertDialog::finishWith(NSModalResponse returnCode) {
  returnCode_ = returnCode;
  accept();
}
