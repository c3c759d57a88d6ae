#include "AppKit/NSAlert.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppKit/AlertSheet.h"
#include "AppKit/NSObject.h"
#include "AppKit/NSWindow.h"
#include "AppKit/ScriptedSheetPresenter.h"
#include "AppKit/SheetPresenter.h"
#include "Foundation/RunLoop.h"
#include "test_support.h"

namespace {

using kt::test::waitUntil;

struct EndCall {
  const NSAlert* alert;
  NSModalResponse returnCode;
  void* contextInfo;
};

// A modal delegate that records its end calls in a log that outlives it, so a call that reaches
// a delegate after it is gone would show up (and ASan would catch the use after free).
class RecordingDelegate : public NSObject {
 public:
  explicit RecordingDelegate(std::vector<EndCall>& log) : log_(log) {}
  void alertEnded(NSAlert& alert, NSModalResponse returnCode, void* contextInfo) {
    log_.push_back({&alert, returnCode, contextInfo});
  }

 private:
  std::vector<EndCall>& log_;
};

// Answers inside presentSheet() itself, the way a front end that already knows the answer might.
class ImmediatePresenter final : public SheetPresenter {
 public:
  explicit ImmediatePresenter(NSModalResponse answer) : answer_(answer) {}
  void presentSheet(NSWindow&, std::shared_ptr<AlertSheet> sheet) override { sheet->end(answer_); }

 private:
  NSModalResponse answer_;
};

// Keeps the sheet so the test can answer it as a user would, and several times.
class KeepingPresenter final : public SheetPresenter {
 public:
  void presentSheet(NSWindow&, std::shared_ptr<AlertSheet> sheet) override { sheet_ = std::move(sheet); }
  std::shared_ptr<AlertSheet> sheet_;
};

std::shared_ptr<NSAlert> confirmationAlert() {
  auto alert = NSAlert::alloc()->init();
  alert->addButtonWithTitle("Cancel");
  alert->addButtonWithTitle("Uninstall");
  alert->setMessageText("Remove the software?");
  alert->setInformativeText("This cannot be undone.");
  alert->setAlertStyle(NSAlertStyle::Warning);
  return alert;
}

// Begins a confirmation sheet and, like the controller, keeps nothing of the alert but a weak
// reference to watch it by.
template <class... Args>
std::weak_ptr<NSAlert> beginConfirmation(Args&&... beginArgs) {
  auto alert = confirmationAlert();
  alert->beginSheetModalForWindow(std::forward<Args>(beginArgs)...);
  return alert;
}

// Pumps the main loop until `turns` posted hops have run one after another, so whatever was
// posted before, and whatever that posts in turn, has run: a test sees that something did not
// happen without a timed wait.
void runTurns(int turns) {
  int left = turns;
  std::function<void()> hop = [&] {
    if (--left > 0) {
      kt::RunLoop::main().post(hop);
    }
  };
  kt::RunLoop::main().post(hop);
  ASSERT_TRUE(waitUntil([&] { return left == 0; }));
}

// Pumps the main loop until the task that owns the alert has run and let it go.
bool released(const std::weak_ptr<NSAlert>& alert) {
  return waitUntil([&] { return alert.expired(); });
}

class NSAlertSheetTest : public ::testing::Test {
 protected:
  std::shared_ptr<NSWindow> windowWith(std::shared_ptr<SheetPresenter> presenter) {
    auto window = std::make_shared<NSWindow>();
    window->setSheetPresenter(std::move(presenter));
    return window;
  }

  std::vector<EndCall> log_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>(log_);
};

TEST(NSAlertTest, AllocInitGivesTheReceiverWithWarningStyleAndNoButtons) {
  auto allocated = NSAlert::alloc();
  auto alert = allocated->init();
  EXPECT_EQ(alert, allocated);
  EXPECT_EQ(alert->alertStyle(), NSAlertStyle::Warning);
  EXPECT_TRUE(alert->buttonTitles().empty());
  EXPECT_EQ(alert->messageText(), "");
  EXPECT_EQ(alert->informativeText(), "");
}

TEST(NSAlertTest, ButtonsTakeReturnCodesInTheOrderAdded) {
  auto alert = NSAlert::alloc()->init();
  EXPECT_EQ(alert->addButtonWithTitle("Cancel"), NSAlertFirstButtonReturn);
  EXPECT_EQ(alert->addButtonWithTitle("Uninstall"), NSAlertSecondButtonReturn);
  EXPECT_EQ(alert->addButtonWithTitle("Later"), NSAlertThirdButtonReturn);
  EXPECT_EQ(alert->addButtonWithTitle(""), 1003);
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Uninstall", "Later", ""}));
  for (std::size_t i = 0; i < alert->buttonTitles().size(); ++i) {
    EXPECT_EQ(NSAlert::returnCodeForButtonAt(i), 1000 + static_cast<NSModalResponse>(i));
  }
}

TEST_F(NSAlertSheetTest, EndSelectorRunsOnALaterTurnWithAlertCodeAndContext) {
  int context = 0;
  auto window = windowWith(std::make_shared<ImmediatePresenter>(NSAlertSecondButtonReturn));
  auto alert = confirmationAlert();
  // As a controller passes itself: its shared_from_this(), typed as the root class.
  alert->beginSheetModalForWindow(window.get(), delegate_->shared_from_this(), &RecordingDelegate::alertEnded,
                                  &context);
  // Answered inside presentSheet(), yet the controller must not be re-entered from its own call.
  EXPECT_TRUE(log_.empty());
  ASSERT_TRUE(waitUntil([&] { return !log_.empty(); }));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].alert, alert.get());
  EXPECT_EQ(log_[0].returnCode, NSAlertSecondButtonReturn);
  EXPECT_EQ(log_[0].contextInfo, &context);
}

TEST_F(NSAlertSheetTest, SheetHoldsTheAlertUntilItEndsAndReleasesItAfter) {
  auto presenter = std::make_shared<KeepingPresenter>();
  auto window = windowWith(presenter);
  auto watched = beginConfirmation(window.get(), delegate_, &RecordingDelegate::alertEnded, nullptr);
  // The caller let go of its alert; the sheet still shows it, on later turns too.
  runTurns(2);
  ASSERT_FALSE(watched.expired());
  ASSERT_TRUE(presenter->sheet_->isOpen());
  EXPECT_EQ(presenter->sheet_->alert(), watched.lock().get());
  EXPECT_EQ(presenter->sheet_->alert()->messageText(), "Remove the software?");

  presenter->sheet_->end(NSAlertFirstButtonReturn);
  EXPECT_FALSE(presenter->sheet_->isOpen());
  EXPECT_EQ(presenter->sheet_->alert(), nullptr);
  ASSERT_TRUE(released(watched));
  // Released only after the end call had its alert.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].returnCode, NSAlertFirstButtonReturn);
}

TEST_F(NSAlertSheetTest, ASheetEndsOnce) {
  auto presenter = std::make_shared<KeepingPresenter>();
  auto window = windowWith(presenter);
  auto watched = beginConfirmation(window.get(), delegate_, &RecordingDelegate::alertEnded, nullptr);
  auto sheet = presenter->sheet_;
  // A double click, or a key press racing the window closing.
  sheet->end(NSAlertSecondButtonReturn);
  sheet->end(AlertSheet::cancelReturnCode());
  ASSERT_TRUE(released(watched));
  // And once more after the end call has run.
  sheet->end(NSAlertThirdButtonReturn);
  runTurns(2);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].returnCode, NSAlertSecondButtonReturn);
}

// Return, Escape and closing the window must all pick the first button (the harmless one).
TEST_F(NSAlertSheetTest, DefaultAndCancelAnswersPickTheFirstButton) {
  EXPECT_EQ(AlertSheet::defaultReturnCode(), NSAlertFirstButtonReturn);
  EXPECT_EQ(AlertSheet::cancelReturnCode(), NSAlertFirstButtonReturn);
  for (NSModalResponse answer : {AlertSheet::defaultReturnCode(), AlertSheet::cancelReturnCode()}) {
    SCOPED_TRACE(answer);
    log_.clear();
    auto window = windowWith(std::make_shared<ImmediatePresenter>(answer));
    auto alert = confirmationAlert();
    alert->beginSheetModalForWindow(window.get(), delegate_, &RecordingDelegate::alertEnded, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !log_.empty(); }));
    EXPECT_EQ(log_[0].returnCode, NSAlert::returnCodeForButtonAt(0));
    EXPECT_EQ(alert->buttonTitles()[0], "Cancel");
  }
}

// With nobody to ask, the sheet must neither hang nor pick the destructive button.
TEST_F(NSAlertSheetTest, WithoutAPresenterTheSheetEndsWithTheFirstButtonOnALaterTurn) {
  auto bare = std::make_shared<NSWindow>();
  struct Case {
    const char* name;
    NSWindow* window;
  };
  for (const Case& c : {Case{"no window", nullptr}, Case{"window without presenter", bare.get()}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto watched = beginConfirmation(c.window, delegate_, &RecordingDelegate::alertEnded, nullptr);
    EXPECT_TRUE(log_.empty());
    ASSERT_TRUE(released(watched));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].returnCode, NSAlertFirstButtonReturn);
  }
}

// The end call must never reach a controller that is gone; the alert is still let go.
TEST_F(NSAlertSheetTest, NobodyToCallStillEndsCleanly) {
  enum class When { DelegateGoneBeforeTheAnswer, DelegateGoneBeforeTheEndCallRuns, NoEndSelector };
  for (When when :
       {When::DelegateGoneBeforeTheAnswer, When::DelegateGoneBeforeTheEndCallRuns, When::NoEndSelector}) {
    SCOPED_TRACE(static_cast<int>(when));
    std::vector<EndCall> log;
    auto delegate = std::make_shared<RecordingDelegate>(log);
    auto presenter = std::make_shared<KeepingPresenter>();
    auto window = windowWith(presenter);
    auto watched = when == When::NoEndSelector
                       ? beginConfirmation(window.get(), std::weak_ptr<NSObject>(delegate),
                                           NSAlert::DidEndSelector{}, nullptr)
                       : beginConfirmation(window.get(), delegate, &RecordingDelegate::alertEnded, nullptr);
    if (when == When::DelegateGoneBeforeTheAnswer) {
      delegate.reset();
    }
    presenter->sheet_->end(NSAlertSecondButtonReturn);
    if (when == When::DelegateGoneBeforeTheEndCallRuns) {
      delegate.reset();
    }
    ASSERT_TRUE(released(watched));
    EXPECT_TRUE(log.empty());
  }
}

TEST_F(NSAlertSheetTest, ScriptedPresenterAnswersInOrderAndLeavesTheRestOpen) {
  auto presenter = std::make_shared<ScriptedSheetPresenter>(
      std::vector<NSModalResponse>{NSAlertSecondButtonReturn, NSAlertFirstButtonReturn});
  auto window = windowWith(presenter);
  int contexts[3] = {};
  std::vector<std::weak_ptr<NSAlert>> alerts;
  for (int i = 0; i < 3; ++i) {
    auto alert = confirmationAlert();
    alert->setMessageText("sheet " + std::to_string(i));
    alerts.push_back(alert);
    alert->beginSheetModalForWindow(window.get(), delegate_, &RecordingDelegate::alertEnded, &contexts[i]);
  }
  EXPECT_EQ(presenter->presentedCount(), 3u);
  // Answers come on a later turn, as a user's would: all three are up for now.
  EXPECT_EQ(presenter->openSheets().size(), 3u);
  EXPECT_TRUE(log_.empty());

  ASSERT_TRUE(waitUntil([&] { return log_.size() == 2; }));
  EXPECT_EQ(log_[0].contextInfo, &contexts[0]);
  EXPECT_EQ(log_[0].returnCode, NSAlertSecondButtonReturn);
  EXPECT_EQ(log_[1].contextInfo, &contexts[1]);
  EXPECT_EQ(log_[1].returnCode, NSAlertFirstButtonReturn);
  EXPECT_TRUE(released(alerts[0]));
  EXPECT_TRUE(released(alerts[1]));

  // Out of answers: the third stays open, and shows what a dump prints.
  runTurns(3);
  EXPECT_EQ(log_.size(), 2u);
  auto open = presenter->openSheets();
  ASSERT_EQ(open.size(), 1u);
  const NSAlert* shown = open[0]->alert();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->messageText(), "sheet 2");
  EXPECT_EQ(shown->informativeText(), "This cannot be undone.");
  EXPECT_EQ(shown->buttonTitles(), (std::vector<std::string>{"Cancel", "Uninstall"}));
  EXPECT_FALSE(alerts[2].expired());

  // A late answer goes to the sheet that has waited for one.
  presenter->addAnswer(NSAlertSecondButtonReturn);
  ASSERT_TRUE(waitUntil([&] { return log_.size() == 3; }));
  EXPECT_EQ(log_[2].contextInfo, &contexts[2]);
  EXPECT_EQ(log_[2].returnCode, NSAlertSecondButtonReturn);
  EXPECT_TRUE(presenter->openSheets().empty());
}

// An answer given before any sheet is kept for the next one; a sheet the user answered first
// takes no scripted answer from the next sheet.
TEST_F(NSAlertSheetTest, ScriptedAnswersPairWithSheetsWhicheverComesFirst) {
  auto presenter = std::make_shared<ScriptedSheetPresenter>();
  auto window = windowWith(presenter);
  int first = 0;
  int second = 0;
  auto alert = confirmationAlert();
  alert->beginSheetModalForWindow(window.get(), delegate_, &RecordingDelegate::alertEnded, &first);
  ASSERT_EQ(presenter->openSheets().size(), 1u);
  presenter->openSheets()[0]->end(AlertSheet::cancelReturnCode());

  presenter->addAnswer(NSAlertSecondButtonReturn);
  alert->beginSheetModalForWindow(window.get(), delegate_, &RecordingDelegate::alertEnded, &second);
  ASSERT_TRUE(waitUntil([&] { return log_.size() == 2; }));
  EXPECT_EQ(log_[0].contextInfo, &first);
  EXPECT_EQ(log_[0].returnCode, NSAlertFirstButtonReturn);
  EXPECT_EQ(log_[1].contextInfo, &second);
  EXPECT_EQ(log_[1].returnCode, NSAlertSecondButtonReturn);
  EXPECT_TRUE(presenter->openSheets().empty());
}

}  // namespace
