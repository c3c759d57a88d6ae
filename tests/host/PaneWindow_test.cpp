// The pane's window on Qt's offscreen platform: the size it keeps and the keys that close it,
// with and without a sheet over it.

#include "PaneWindow.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "AlertDialog.h"
#include "AppKit/NSAlert.h"
#include "PaneErrorView.h"

namespace {

class PaneWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "PaneWindow_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // A form as a Designer layout gives it: a size of its own and a layout that could stretch.
  static std::unique_ptr<QWidget> form(QSize size) {
    auto content = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(content.get());
    layout->addWidget(new QLabel("Morvanta Tablet Software"));
    content->resize(size);
    return content;
  }

  // Shown and active, as a window the user works in is.
  void showActive() {
    window_.setContent(form({480, 300}));
    window_.show();
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window_; }));
  }

  static QApplication* app_;
  PaneWindow window_;
};

QApplication* PaneWindowTest::app_ = nullptr;

// The window takes the form's size, or what its contents need where that is more, and keeps it.
TEST_F(PaneWindowTest, KeepsTheSizeOfItsContent) {
  for (QSize asked : {QSize(480, 300), QSize(10, 10)}) {
    PaneWindow window;
    auto content = form(asked);
    const QSize needed = asked.expandedTo(content->sizeHint());
    window.setContent(std::move(content));
    EXPECT_EQ(window.size(), needed);
    EXPECT_EQ(window.minimumSize(), needed);
    EXPECT_EQ(window.maximumSize(), needed);
  }
}

struct ClosingKey {
  const char* name;
  Qt::Key key;
  bool fromTheSheet;  // pressed while the window's sheet has the focus
  bool closes;
};

void PrintTo(const ClosingKey& c, std::ostream* out) {
  *out << c.name;
}

class PaneWindowKeys : public PaneWindowTest, public ::testing::WithParamInterface<ClosingKey> {};

TEST_P(PaneWindowKeys, CloseTheWindow) {
  showActive();
  auto alert = NSAlert::alloc()->init();
  alert->addButtonWithTitle("Cancel");
  alert->setMessageText("Remove the software?");
  AlertDialog sheet(*alert, &window_);
  QWidget* target = &window_;
  if (GetParam().fromTheSheet) {
    sheet.open();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &sheet; }));
    target = &sheet;
  }
  QTest::keyClick(target, GetParam().key, Qt::ControlModifier);
  EXPECT_EQ(window_.isVisible(), !GetParam().closes);
}

const ClosingKey kClosingKeys[] = {
    {"CtrlW", Qt::Key_W, false, true},
    {"CtrlQ", Qt::Key_Q, false, true},
    {"CtrlQFromTheSheet", Qt::Key_Q, true, true},
    // The sheet asks first: Ctrl+W there must not close the window it hangs on.
    {"CtrlWFromTheSheet", Qt::Key_W, true, false},
    {"CtrlE", Qt::Key_E, false, false},
};

INSTANTIATE_TEST_SUITE_P(Keys, PaneWindowKeys, ::testing::ValuesIn(kClosingKeys),
                         [](const auto& info) { return std::string(info.param.name); });

// The view that says why a bundle cannot be shown has a button of its own that closes the window.
TEST_F(PaneWindowTest, TheErrorViewsCloseButtonClosesTheWindow) {
  window_.setContent(std::make_unique<PaneErrorView>("/x.prefPane: no Contents/Info.plist"));
  window_.show();
  auto* close = window_.findChild<QPushButton*>("close");
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->isDefault()) << "Return should close it";
  close->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window_.isVisible(); }));
}

}  // namespace
