// The host's view loader and its bindings in this process, on Qt's offscreen platform: the
// built sample bundle loaded as the host loads it, its Qt widgets compared with the controls'
// models, and clicks made through the widgets. Set-up binds the store, which exists once per
// process, so every case runs in a child of its own (and makes its application object there).

#include "QtViewLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "Foundation/NSMutableDictionary.h"
#include "PaneBundle.h"
#include "PaneWindow.h"
#include "PreferencePanes/PreferencePaneLoader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::ScopedTempHome;

struct Loaded {
  LoadedPane pane;
  std::unique_ptr<QWidget> widget;

  template <class T = NSControl>
  std::shared_ptr<T> model(const char* name) const {
    auto control = pane.view->viewWithIdentifier<T>(name);
    EXPECT_TRUE(control) << name;
    return control;
  }
  template <class W = QWidget>
  W* widgetNamed(const char* name) const {
    auto* found = widget->findChild<W*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
};

// Runs body in a child with a HOME of its own, an application object on the offscreen platform
// and the built bundle loaded through the Qt view loader.
void withPane(const std::function<void(const ScopedTempHome&, Loaded&)>& body,
              const std::string& bundlePath = kt::test::kBuiltPane) {
  kt::test::runInChild([&] {
    ScopedTempHome home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "QtViewLoader_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QtViewLoader loader;
    auto pane = PreferencePaneLoader::loadPane(bundlePath, loader);
    ASSERT_TRUE(pane) << pane.error().message;
    Loaded loaded{*pane, loader.takeWidget()};
    ASSERT_TRUE(loaded.widget);
    body(home, loaded);
  });
}

// What differs between a control's model and the widget that shows it; empty when they agree.
std::string disagreement(const NSControl& control, const QWidget& widget) {
  std::string out;
  auto differ = [&](const char* what, const QString& model, const QString& shown) {
    if (model != shown) {
      out += std::string(what) + ": model \"" + model.toStdString() + "\", widget \"" + shown.toStdString() +
             "\"; ";
    }
  };
  differ("hidden", control.isHidden() ? "yes" : "no", widget.isHidden() ? "yes" : "no");
  differ("enabled", control.isEnabled() ? "yes" : "no", widget.isEnabled() ? "yes" : "no");
  if (auto* image = dynamic_cast<const NSImageView*>(&control)) {
    auto* label = qobject_cast<const QLabel*>(&widget);
    differ("picture", image->imagePath() ? "shown" : "none",
           label && !label->pixmap().isNull() ? "shown" : "none");
  } else if (auto* field = dynamic_cast<const NSTextField*>(&control)) {
    auto* label = qobject_cast<const QLabel*>(&widget);
    auto* edit = qobject_cast<const QLineEdit*>(&widget);
    differ("text", QString::fromStdString(field->stringValue()),
           label  ? label->text()
           : edit ? edit->text()
                  : "<no text widget>");
  } else if (auto* button = dynamic_cast<const NSButton*>(&control)) {
    auto* shown = qobject_cast<const QAbstractButton*>(&widget);
    differ("title", QString::fromStdString(button->title()), shown ? shown->text() : "<no button>");
    if (auto* box = qobject_cast<const QCheckBox*>(&widget)) {
      static const char* const kStates[] = {"off", "mixed", "on"};
      int model = button->state() == NSControlStateValueOn    ? 2
                  : button->state() == NSControlStateValueOff ? 0
                                                              : 1;
      differ("state", kStates[model], kStates[box->checkState()]);
    }
  }
  return out;
}

void expectAgreement(const Loaded& loaded) {
  for (const auto& control : loaded.pane.view->subviews()) {
    auto* widget = loaded.widget->findChild<QWidget*>(QString::fromStdString(control->identifier()));
    ASSERT_TRUE(widget) << control->identifier();
    EXPECT_EQ(disagreement(*control, *widget), "") << control->identifier();
  }
}

std::optional<bool> storedHide(const ScopedTempHome& home) {
  auto prefs = NSMutableDictionary::dictionaryWithContentsOfFile(home.preferencesPath("Tablet"));
  const PlistValue* hide = prefs ? prefs->objectForKey("HideStatusMenu") : nullptr;
  return hide ? std::optional<bool>(boolValue(*hide)) : std::nullopt;
}

TEST(QtViewLoader, EveryWidgetShowsItsModelAfterSetUp) {
  withPane([](const ScopedTempHome&, Loaded& loaded) {
    // Every control of the layout has its widget, set up as its model is.
    EXPECT_EQ(loaded.pane.view->subviews().size(), 12u);
    expectAgreement(loaded);
    EXPECT_EQ(loaded.widgetNamed<QLabel>("titleText")->text(), "Morvanta Tablet Software");
    EXPECT_TRUE(loaded.widgetNamed("uninstalledText")->isHidden());
    EXPECT_TRUE(loaded.widgetNamed("preferencesProblemText")->isHidden());
    EXPECT_TRUE(loaded.widgetNamed("uninstallProblemText")->isHidden());
    EXPECT_FALSE(loaded.widgetNamed<QLabel>("bannerImage")->pixmap().isNull());
  });
}

// Each change a controller makes to a model shows in its widget at once, and none sends an action
// (the box's state set from code writes nothing).
TEST(QtViewLoader, ModelChangesShowAtOnceAndSendNothing) {
  withPane([](const ScopedTempHome& home, Loaded& loaded) {
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"text", [&] { loaded.model<NSTextField>("titleText")->setStringValue("Other Software"); }},
        {"shown", [&] { loaded.model("uninstalledText")->setHidden(false); }},
        {"hidden", [&] { loaded.model("menuVisibleChk")->setHidden(true); }},
        {"disabled", [&] { loaded.model("uninstallButton")->setEnabled(false); }},
        {"title", [&] { loaded.model<NSButton>("openEditorButton")->setTitle("Edit…"); }},
        {"mixed", [&] { loaded.model<NSButton>("menuVisibleChk")->setState(NSControlStateValueMixed); }},
        {"off", [&] { loaded.model<NSButton>("menuVisibleChk")->setState(NSControlStateValueOff); }},
        {"no picture", [&] { loaded.model<NSImageView>("bannerImage")->setImagePath(std::nullopt); }},
    };
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      change();
      expectAgreement(loaded);
    }
    EXPECT_EQ(loaded.widgetNamed<QLabel>("titleText")->text(), "Other Software");
    EXPECT_FALSE(loaded.widgetNamed("uninstalledText")->isHidden());
    EXPECT_EQ(storedHide(home), std::nullopt);
  });
}

// A click on the Qt check box is the model's click: its new state is the model's before the
// action stores it, and a box that code left mixed turns on, as the model's click has it.
TEST(QtViewLoader, ACheckBoxClickGoesIntoTheModelBeforeTheAction) {
  withPane([](const ScopedTempHome& home, Loaded& loaded) {
    auto* box = loaded.widgetNamed<QCheckBox>("menuVisibleChk");
    auto model = loaded.model<NSButton>("menuVisibleChk");
    struct Step {
      const char* name;
      std::optional<NSControlStateValue> setFirst;
      NSControlStateValue after;
      bool stored;
    };
    const Step steps[] = {
        {"on to off", std::nullopt, NSControlStateValueOff, true},
        {"off to on", std::nullopt, NSControlStateValueOn, false},
        {"mixed to on", NSControlStateValueMixed, NSControlStateValueOn, false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.setFirst) {
        model->setState(*step.setFirst);
      }
      box->click();
      EXPECT_EQ(model->state(), step.after);
      EXPECT_EQ(storedHide(home), step.stored);
      expectAgreement(loaded);
    }
    // A box the model disables takes no clicks.
    model->setEnabled(false);
    box->click();
    EXPECT_EQ(model->state(), NSControlStateValueOn);
  });
}

// The layout's `action` property connects the Open Editor button to the controller: a click on
// the Qt button starts the editor from the system root's Applications folder.
TEST(QtViewLoader, TheLayoutsActionPropertyConnectsAButton) {
  withPane([](const ScopedTempHome& home, Loaded& loaded) {
    fs::create_directories(home.systemRoot() + "/Applications");
    fs::copy(KT_EDITOR_APP_DIR, home.systemRoot() + "/Applications/Morvanta Tablet.app",
             fs::copy_options::recursive);
    kt::test::TempDir logs;
    ::setenv("KT_EDITOR_LOG", (logs / "editor.log").c_str(), 1);
    loaded.widgetNamed<QAbstractButton>("openEditorButton")->click();
    EXPECT_TRUE(kt::test::waitUntil([&] {
      return kt::test::exists(logs / "editor.log") &&
             kt::test::readFile(logs / "editor.log").find("pid=") != std::string::npos;
    }));
  });
}

// A line edit shows an NSTextField too, and what the user types goes into the model.
TEST(QtViewLoader, ALineEditsTextGoesIntoItsModel) {
  kt::test::PaneBundleCopy bundle;
  std::string ui = kt::test::readFile(bundle.resource("PrefPane.ui"));
  std::string from = "class=\"QLabel\" name=\"softwareVersion\"";
  ui.replace(ui.find(from), from.size(), "class=\"QLineEdit\" name=\"softwareVersion\"");
  kt::test::writeFile(bundle.resource("PrefPane.ui"), ui);
  withPane(
      [](const ScopedTempHome&, Loaded& loaded) {
        auto* edit = loaded.widgetNamed<QLineEdit>("softwareVersion");
        EXPECT_EQ(edit->text(), "2.4.1");
        edit->selectAll();
        edit->insert("3.0");
        EXPECT_EQ(loaded.model<NSTextField>("softwareVersion")->stringValue(), "3.0");
      },
      bundle.path());
}

// The loader makes QUiLoader without Designer's plugins: none of them is mapped into the process.
TEST(QtViewLoader, LoadsNoDesignerPlugin) {
  std::string designer = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/designer";
  std::error_code ec;
  if (!fs::is_directory(designer, ec) || fs::is_empty(designer, ec)) {
    GTEST_SKIP() << "no Designer plugins installed in " << designer << " to keep out";
  }
  withPane([&](const ScopedTempHome&, Loaded&) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      EXPECT_EQ(line.find(designer), std::string::npos) << line;
    }
  });
}

// What a screen reader is told of each control: a name and what it does, in the user's language,
// and the version values named by the labels beside them.
TEST(QtViewLoader, EveryControlHasAnAccessibleNameAndDescription) {
  struct Case {
    const char* language;
    const char* uninstallDescription;
  };
  const Case cases[] = {
      {"en",
       "Removes the tablet software from this computer, after a confirmation and an administrator's "
       "password"},
      {"de",
       "Entfernt die Tablet-Software von diesem Computer, nach einer Bestätigung und dem Passwort eines "
       "Administrators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ::setenv("LANGUAGE", c.language, 1);
    withPane([&](const ScopedTempHome&, Loaded& loaded) {
      for (const auto& control : loaded.pane.view->subviews()) {
        QAccessibleInterface* a11y =
            QAccessible::queryAccessibleInterface(loaded.widgetNamed(control->identifier().c_str()));
        ASSERT_TRUE(a11y) << control->identifier();
        // A notice that is empty until it has something to say is named all the same.
        EXPECT_FALSE(a11y->text(QAccessible::Name).isEmpty()) << control->identifier();
        if (control->identifier().ends_with("Label")) {
          continue;  // a label's text is all there is to it
        }
        EXPECT_FALSE(a11y->text(QAccessible::Description).isEmpty()) << control->identifier();
      }
      auto* uninstall = QAccessible::queryAccessibleInterface(loaded.widgetNamed("uninstallButton"));
      EXPECT_EQ(uninstall->text(QAccessible::Description).toStdString(), c.uninstallDescription);
      for (const char* value : {"driverVersion", "softwareVersion"}) {
        auto* a11y = QAccessible::queryAccessibleInterface(loaded.widgetNamed(value));
        bool labelled = false;
        for (const auto& [other, relation] : a11y->relations(QAccessible::Label)) {
          labelled = labelled || other->object()->objectName() == QString(value) + "Label";
        }
        EXPECT_TRUE(labelled) << value << " is not labelled by its label";
      }
    });
  }
  ::unsetenv("LANGUAGE");
}

// The keyboard in the pane's window: Tab goes down the screen, the focus is on the first control
// from the start, and Return presses the focused button.
TEST(QtViewLoader, TheKeyboardGoesTopToBottomAndReturnPressesTheFocusedButton) {
  withPane([](const ScopedTempHome&, Loaded& loaded) {
    auto* box = loaded.widgetNamed("menuVisibleChk");
    auto* editor = loaded.widgetNamed<QAbstractButton>("openEditorButton");
    auto* uninstall = loaded.widgetNamed("uninstallButton");
    PaneWindow window;
    window.setContent(std::move(loaded.widget));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }));
    EXPECT_EQ(QApplication::focusWidget(), box);
    window.setWindowTitle("Morvanta Tablet");
    QAccessibleInterface* windowA11y = QAccessible::queryAccessibleInterface(&window);
    EXPECT_EQ(windowA11y->role(), QAccessible::Window) << "the window reads as a filler";
    EXPECT_EQ(windowA11y->text(QAccessible::Name), "Morvanta Tablet");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), uninstall);

    int clicks = 0;
    QObject::connect(editor, &QAbstractButton::clicked, [&] { ++clicks; });
    editor->setFocus(Qt::TabFocusReason);
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicks == 1; })) << "Return did not press the button";
    QTest::keyClick(editor, Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicks == 2; })) << "Space did not press the button";
  });
}

}  // namespace
