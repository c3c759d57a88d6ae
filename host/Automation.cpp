/*
 * Plays the script given in the options against the shown pane, through callbacks on the Qt event
 * loop. start() queues the sheet answers; a first timer then runs the clicks, and a second, armed
 * once they are done, writes the results and may end the loop. problem() has to come first and
 * find nothing, because the clicks use each looked-up button without testing it again.
 */
#include "Automation.h"

#include <cstdio>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImageWriter>
#include <QJsonDocument>
#include <QTimer>

#include "AppKit/NSWindow.h"
#include "PaneWindow.h"
#include "QtSheetPresenter.h"
#include "RunLoopNotifier.h"
#include "ViewState.h"

Automation::Automation(const HostOptions& options, const NSWindow& window, PaneWindow& qtWindow,
                       QtSheetPresenter& presenter)
    : options_(options), window_(window), qtWindow_(qtWindow), presenter_(presenter) {}

std::optional<std::string> Automation::problem() const {
  for (const std::string& outlet : options_.clicks) {
    if (!qtWindow_.findChild<QAbstractButton*>(QString::fromStdString(outlet))) {
      return "--click " + outlet + ": the pane has no button or check box of that name";
    }
  }
  return std::nullopt;
}

void Automation::start() {
  for (NSModalResponse answer : options_.sheetAnswers) {
    presenter_.addAnswer(answer);
  }
  // A zero timer fires only from the event loop, so start() can be called before the loop is
  // entered. The settle time counts from the end of the last click.
  QTimer::singleShot(0, [this] {
    clickAll();
    QTimer::singleShot(options_.settle, [this] { report(); });
  });
}

void Automation::clickAll() {
  for (const std::string& outlet : options_.clicks) {
    qtWindow_.findChild<QAbstractButton*>(QString::fromStdString(outlet))->click();
    // What the click set going (a sheet, its answer, the end of the sheet) runs before the next.
    RunLoopNotifier::drain();
  }
}

void Automation::report() {
  RunLoopNotifier::drain();
  // The dump is printed and flushed before the screenshot is tried, so a failed save still leaves
  // the state on standard output.
  if (options_.dump) {
    QJsonObject state = ViewState::of(window_, qtWindow_.size(), presenter_.currentSheet());
    QByteArray text = QJsonDocument(state).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
  }
  int status = 0;
  if (options_.screenshotPath) {
    QImageWriter writer(QString::fromStdString(*options_.screenshotPath), "png");
    if (!writer.write(qtWindow_.snapshot(presenter_.currentDialog()).toImage())) {
      std::fprintf(stderr, "prefpane-host: cannot save the screenshot to %s: %s\n",
                   options_.screenshotPath->c_str(), writer.errorString().toLocal8Bit().constData());
      status = 1;
    }
  }
  if (options_.automated()) {
    QCoreApplication::exit(status);
  }
}
