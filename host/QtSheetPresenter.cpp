#include "QtSheetPresenter.h"

#include <QApplication>
#include <QWidget>

#include "AlertDialog.h"
#include "Foundation/RunLoop.h"

QtSheetPresenter::QtSheetPresenter(QWidget& window) : window_(&window) {}

QtSheetPresenter::~QtSheetPresenter() {
  // Sheets still up or waiting end as if dismissed, so that no delegate waits for an answer that
  // cannot come.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  delete dialog_.data();
  for (const auto& sheet : waiting) {
    sheet->end(AlertSheet::cancelReturnCode());
  }
}

void QtSheetPresenter::presentSheet(NSWindow&, std::shared_ptr<AlertSheet> sheet) {
  if (!window_) {
    sheet->end(AlertSheet::cancelReturnCode());
    return;
  }
  if (shown_) {
    waiting_.push_back(std::move(sheet));
    return;
  }
  show(std::move(sheet));
}

void QtSheetPresenter::addAnswer(NSModalResponse returnCode) {
  answers_.push_back(returnCode);
}

QWidget* QtSheetPresenter::currentDialog() const {
  return dialog_;
}

void QtSheetPresenter::show(std::shared_ptr<AlertSheet> sheet) {
  // The keyboard comes back where it was (the button that opened the sheet) when it closes.
  if (QWidget* focused = QApplication::focusWidget(); focused && window_ && window_->isAncestorOf(focused)) {
    focusBefore_ = focused;
  }
  shown_ = std::move(sheet);
  std::uint64_t serial = ++shownSerial_;
  auto* dialog = new AlertDialog(*shown_->alert(), window_);
  dialog_ = dialog;
  QObject::connect(dialog, &QDialog::finished, &receiver_, [this, dialog, serial] {
    dialog->deleteLater();
    finish(serial, dialog->returnCode());
  });
  // The window takes its dialogs with it when it goes: that ends the sheet as Escape would.
  QObject::connect(dialog, &QObject::destroyed, &receiver_,
                   [this, serial] { finish(serial, AlertSheet::cancelReturnCode()); });
  // Centred over the window, where the eye already is.
  dialog->move(window_->mapToGlobal(
      QPoint((window_->width() - dialog->width()) / 2, (window_->height() - dialog->height()) / 2)));
  dialog->open();

  if (!answers_.empty()) {
    NSModalResponse answer = answers_.front();
    answers_.pop_front();
    kt::RunLoop::main().post([dialog = QPointer<AlertDialog>(dialog), answer] {
      if (dialog && dialog->isVisible()) {
        dialog->answer(answer);
      }
    });
  }
}

void QtSheetPresenter::finish(std::uint64_t serial, NSModalResponse returnCode) {
  if (serial != shownSerial_ || !shown_) {
    return;
  }
  auto sheet = std::move(shown_);
  shown_.reset();
  dialog_ = nullptr;
  sheet->end(returnCode);
  if (!waiting_.empty() && window_) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    show(std::move(next));
    return;
  }
  // The sheet's answer may have disabled it (the Uninstall done): then the next control takes it.
  if (QWidget* before = focusBefore_.data()) {
    if (before->isEnabled() && before->isVisible()) {
      before->setFocus(Qt::TabFocusReason);
    } else if (window_) {
      before->nextInFocusChain()->setFocus(Qt::TabFocusReason);
    }
  }
}
