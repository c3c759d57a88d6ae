// Sheets drawn as Qt dialogs over a window, answered the ways a user answers them, on Qt's
// offscreen platform.

#include "QtSheetPresenter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "AppKit/NSAlert.h"
#include "AppKit/NSWindow.h"
#include "Foundation/RunLoop.h"
#include "RunLoopNotifier.h"
#include "test_support.h"

namespace {

// Records what each sheet ended with.
class Delegate : public NSObject {
 public:
  std::vector<NSModalResponse> answers;
};

class QtSheetPresenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "QtSheetPresenter_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  QtSheetPresenterTest() : presenter_(std::make_shared<QtSheetPresenter>(*qtWindow_)) {
    qtWindow_->resize(600, 400);
    qtWindow_->show();
    window_->setSheetPresenter(presenter_);
  }

  void begin(const std::string& message = "Remove the software?") {
    auto alert = NSAlert::alloc()->init();
    alert->addButtonWithTitle("Cancel");
    alert->addButtonWithTitle("Uninstall");
    alert->setMessageText(message);
    alert->setInformativeText("This cannot be undone.");
    alert->beginSheetModalForWindow(
        window_.get(), delegate_,
        [](NSObject& delegate, NSAlert&, NSModalResponse code, void*) {
          static_cast<Delegate&>(delegate).answers.push_back(code);
        },
        nullptr);
  }

  QDialog* dialog() const { return qobject_cast<QDialog*>(presenter_->currentDialog()); }
  std::vector<QPushButton*> buttons() const {
    auto found = dialog()->findChildren<QPushButton*>();
    return {found.begin(), found.end()};
  }

  // Lets whatever was posted run: the sheet's end call comes on a later turn of the run loop.
  void settle() { RunLoopNotifier::drain(); }

  static QApplication* app_;
  std::unique_ptr<QWidget> qtWindow_ = std::make_unique<QWidget>();
  std::shared_ptr<NSWindow> window_ = std::make_shared<NSWindow>();
  std::shared_ptr<QtSheetPresenter> presenter_;
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
};

QApplication* QtSheetPresenterTest::app_ = nullptr;

// The dialog is up, window-modal over the window, and nothing has answered yet: beginning a sheet
// returns before it is answered, with no event loop of its own.
TEST_F(QtSheetPresenterTest, ShowsTheAlertAsAWindowModalDialogAndReturnsAtOnce) {
  begin();
  ASSERT_TRUE(dialog());
  EXPECT_TRUE(dialog()->isVisible());
  EXPECT_EQ(dialog()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog()->parentWidget(), qtWindow_.get());
  // A sheet of the window, not a window of its own: nothing minimises or maximises it, and it is
  // centred over the window.
  const Qt::WindowFlags flags = dialog()->windowFlags();
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Sheet);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(dialog()->windowHandle()->transientParent(), qtWindow_->windowHandle());
  const QRect window(qtWindow_->mapToGlobal(QPoint()), qtWindow_->size());
  const QRect sheet(dialog()->mapToGlobal(QPoint()), dialog()->size());
  // Within a window frame's width: the position given is the frame's.
  EXPECT_LE((window.center() - sheet.center()).manhattanLength(), 8)
      << "window " << window.center().x() << "," << window.center().y() << "; sheet " << sheet.center().x()
      << "," << sheet.center().y();
  ASSERT_TRUE(presenter_->currentSheet());
  EXPECT_EQ(presenter_->currentSheet()->alert()->messageText(), "Remove the software?");
  settle();
  EXPECT_TRUE(delegate_->answers.empty());
  EXPECT_TRUE(dialog()->isVisible());

  // The buttons in the alert's order; only the first is the default, and none takes Return just
  // for having the focus.
  auto shown = buttons();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]->text(), "Cancel");
  EXPECT_EQ(shown[1]->text(), "Uninstall");
  EXPECT_TRUE(shown[0]->isDefault());
  EXPECT_FALSE(shown[1]->isDefault());
  EXPECT_FALSE(shown[1]->autoDefault());
}

struct Answering {
  const char* name;
  std::function<void(QDialog&, std::vector<QPushButton*>, QtSheetPresenter&)> answer;
  NSModalResponse expected;
};

void PrintTo(const Answering& c, std::ostream* out) {
  *out << c.name;
}

class QtSheetPresenterAnswers : public QtSheetPresenterTest,
                                public ::testing::WithParamInterface<Answering> {};

TEST_P(QtSheetPresenterAnswers, EndTheSheetWithTheirReturnCode) {
  begin();
  ASSERT_TRUE(dialog());
  GetParam().answer(*dialog(), buttons(), *presenter_);
  settle();
  EXPECT_EQ(delegate_->answers, std::vector<NSModalResponse>{GetParam().expected});
  EXPECT_FALSE(presenter_->currentSheet());
  EXPECT_FALSE(presenter_->currentDialog());
}

const Answering kAnswerings[] = {
    {"Return", [](QDialog& d, auto, auto&) { QTest::keyClick(&d, Qt::Key_Return); }, 1000},
    {"ReturnOnTheFocusedSecondButton",
     [](QDialog&, auto b, auto&) {
       b[1]->setFocus();
       QTest::keyClick(b[1], Qt::Key_Return);
     },
     1000},
    {"Escape", [](QDialog& d, auto, auto&) { QTest::keyClick(&d, Qt::Key_Escape); }, 1000},
    {"Closing", [](QDialog& d, auto, auto&) { d.close(); }, 1000},
    {"FirstButton", [](QDialog&, auto b, auto&) { b[0]->click(); }, 1000},
    {"SecondButton", [](QDialog&, auto b, auto&) { b[1]->click(); }, 1001},
    {"SpaceOnTheFocusedSecondButton",
     [](QDialog&, auto b, auto&) {
       b[1]->setFocus();
       QTest::keyClick(b[1], Qt::Key_Space);
     },
     1001},
};

INSTANTIATE_TEST_SUITE_P(Ways, QtSheetPresenterAnswers, ::testing::ValuesIn(kAnswerings),
                         [](const auto& info) { return std::string(info.param.name); });

// Scripted answers pair with the sheets in the order they are shown, a sheet begun while another
// is up waits behind it, and an answer no button has still ends its sheet.
TEST_F(QtSheetPresenterTest, ScriptedAnswersGoToTheSheetsInOrder) {
  presenter_->addAnswer(1001);
  presenter_->addAnswer(1005);
  begin("first");
  begin("second");
  begin("third");
  EXPECT_EQ(presenter_->currentSheet()->alert()->messageText(), "first");
  settle();
  EXPECT_EQ(delegate_->answers, (std::vector<NSModalResponse>{1001, 1005}));
  ASSERT_TRUE(presenter_->currentSheet());
  EXPECT_EQ(presenter_->currentSheet()->alert()->messageText(), "third");
  EXPECT_TRUE(dialog()->isVisible());
}

// The window going takes its dialog with it, which ends the sheet as Escape does.
TEST_F(QtSheetPresenterTest, TheWindowGoingEndsTheSheetAsCancelled) {
  begin();
  qtWindow_.reset();
  settle();
  EXPECT_EQ(delegate_->answers, std::vector<NSModalResponse>{1000});
  // With no window left, a new sheet has nobody to show it and ends at once the same way.
  begin();
  settle();
  EXPECT_EQ(delegate_->answers, (std::vector<NSModalResponse>{1000, 1000}));
}

}  // namespace
