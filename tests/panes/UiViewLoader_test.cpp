/*
 * Checks how a Qt Designer form becomes a view of AppKit-style controls wired to an owner object.
 * Most cases build the form's XML with small string helpers, write it to a temporary folder and
 * load it for an Owner, whose outlets and operations the loader connects by name. Two kinds of
 * trouble are kept apart: a file that cannot be read or parsed fails the whole load, while an
 * outlet or action that cannot be connected is listed in `problems` and the view still loads.
 */
#include "PreferencePanes/UiViewLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../foundation/scoped_env.h"
#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "AppKit/OutletTable.h"
#include "AppKit/SelectorTable.h"
#include "test_support.h"

namespace {

using kt::test::runInChild;
using kt::test::TempDir;
using kt::test::writeFile;

// An owner with an outlet of each kind and two operations.
class Owner : public NSObject {
 public:
  std::shared_ptr<NSButton> button;
  std::shared_ptr<NSTextField> label;
  std::shared_ptr<NSImageView> picture;
  int refreshes = 0;
  // Kept only to compare addresses with the controls clicked; the pointers own nothing.
  std::vector<NSObject*> senders;

  void refresh() { ++refreshes; }
  void clicked(NSObject* sender) { senders.push_back(sender); }

  bool respondsToSelector(std::string_view s) const override { return selectors().contains(s); }
  void performSelector(std::string_view s, NSObject* sender) override {
    selectors().perform(*this, s, sender);
  }
  // Ties a name from the layout to a typed member. A name in the table with an object of the wrong
  // type is refused, as when a push button is named "label".
  OutletConnection connectOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override {
    // Built on the first call and deliberately never destroyed, so no destructor runs for it at
    // exit.
    static const auto& outlets = *new OutletTable<Owner>{
        {"button", &Owner::button}, {"label", &Owner::label}, {"picture", &Owner::picture}};
    return outlets.connect(*this, name, object);
  }

 private:
  // The one table behind both respondsToSelector and performSelector, so what the owner claims to
  // answer and what it performs cannot drift apart. "clicked:" ends in a colon and takes the
  // sender; "refresh" has neither.
  static const SelectorTable<Owner>& selectors() {
    static const auto& t =
        *new SelectorTable<Owner>{{"refresh", &Owner::refresh}, {"clicked:", &Owner::clicked}};
    return t;
  }
};

std::string form(const std::string& widgets) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ui version=\"4.0\">\n"
         " <class>Form</class>\n"
         " <widget class=\"QWidget\" name=\"Form\">\n"
         "  <layout class=\"QVBoxLayout\" name=\"layout\">\n" +
         widgets +
         "  </layout>\n"
         " </widget>\n"
         "</ui>\n";
}

// Keeps each item on one line, newline included, so line numbers follow the order of the items.
// Nothing is escaped: names and properties must already be valid XML.
std::string widget(const std::string& cls, const std::string& name, const std::string& properties = "") {
  return "   <item><widget class=\"" + cls + "\" name=\"" + name + "\">" + properties + "</widget></item>\n";
}

// `value` carries its own type element, such as "<bool>true</bool>". `dynamic` adds stdset="0",
// Designer's mark for a property the widget class does not declare itself, as with "action".
std::string property(const std::string& name, const std::string& value, bool dynamic = false) {
  return "<property name=\"" + name + "\"" + (dynamic ? " stdset=\"0\"" : "") + ">" + value + "</property>";
}

// Keeps the owner beside the result, so a case can look at its outlets even after a load that
// failed.
struct Loaded {
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  // A placeholder failure, so that a Loaded that never went through the loader cannot pass for a
  // success.
  kt::Result<LoadedView> result = kt::failure("not loaded");
};

// Writes Form.ui anew and makes a new owner on each call, so one folder can serve several loads
// without outlets carrying over.
Loaded load(const TempDir& dir, const std::string& text) {
  writeFile(dir / "Form.ui", text);
  Loaded loaded;
  UiViewLoader loader;
  loaded.result = loader.loadView(dir / "Form.ui", loaded.owner);
  return loaded;
}

TEST(UiViewLoader, MapsEachWidgetToItsModel) {
  TempDir dir;
  auto loaded = load(
      dir,
      form(widget("QLabel", "caption", property("text", "<string>Driver version:</string>")) +
           widget("QLineEdit", "entry", property("text", "<string>typed</string>")) +
           widget("QCheckBox", "onBox",
                  property("text", "<string>Show</string>") + property("checked", "<bool>true</bool>")) +
           widget("QCheckBox", "offBox") +
           widget("QPushButton", "push",
                  property("text", "<string>Open…</string>") + property("enabled", "<bool>false</bool>")) +
           widget("QLabel", "banner", property("pixmap", "<pixmap>Banner.png</pixmap>")) +
           widget("QLabel", "gone", property("visible", "<bool>false</bool>")) + widget("QFrame", "line") +
           "   <item><spacer name=\"spacer\"/></item>\n" +
           "   <item><layout class=\"QHBoxLayout\" name=\"row\">" + widget("QLabel", "nested") +
           "</layout></item>\n"));
  ASSERT_TRUE(loaded.result) << loaded.result.error().message;
  const NSView& view = *loaded.result->view;
  // None of these widgets is named after an outlet of Owner, so an unmatched name is no problem in
  // itself.
  EXPECT_TRUE(loaded.result->problems.empty());

  std::vector<std::string> names;
  for (const auto& control : view.subviews()) {
    names.push_back(control->identifier());
  }
  // Document order, flattened: "nested" sits in an inner layout yet is a direct subview. The frame
  // and the spacer give no control, and the hidden "gone" is still listed.
  EXPECT_EQ(names, (std::vector<std::string>{"caption", "entry", "onBox", "offBox", "push", "banner", "gone",
                                             "nested"}));

  EXPECT_EQ(view.viewWithIdentifier<NSTextField>("caption")->stringValue(), "Driver version:");
  EXPECT_EQ(view.viewWithIdentifier<NSTextField>("entry")->stringValue(), "typed");
  auto onBox = view.viewWithIdentifier<NSButton>("onBox");
  EXPECT_EQ(onBox->buttonType(), NSButtonType::Switch);
  EXPECT_EQ(onBox->title(), "Show");
  EXPECT_EQ(onBox->state(), NSControlStateValueOn);
  // The layout gives this box no "checked" property, so off is the default.
  EXPECT_EQ(view.viewWithIdentifier<NSButton>("offBox")->state(), NSControlStateValueOff);
  auto push = view.viewWithIdentifier<NSButton>("push");
  EXPECT_EQ(push->buttonType(), NSButtonType::MomentaryPushIn);
  EXPECT_EQ(push->title(), "Open…");
  EXPECT_FALSE(push->isEnabled());
  // Designer writes pictures relative to the form's folder.
  EXPECT_EQ(view.viewWithIdentifier<NSImageView>("banner")->imagePath(), dir / "Banner.png");
  EXPECT_TRUE(view.viewWithIdentifier("gone")->isHidden());
  EXPECT_FALSE(view.viewWithIdentifier("caption")->isHidden());
}

// The layout's texts come from the tables named after it in the language folders of its resources
// folder, whether the layout lies there or in Base.lproj: each text from the user's language,
// else English, else the layout.
TEST(UiViewLoader, LocalizesEachTextFromTheLayoutsTables) {
  // By GNU convention LANGUAGE outranks LANG, so a value from the tester's own environment could
  // otherwise pick another language.
  kt::test::ScopedEnv language("LANGUAGE", std::nullopt);
  kt::test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  for (const std::string folder : {"", "Base.lproj/"}) {
    SCOPED_TRACE("layout in \"" + folder + "\"");
    // A new folder for each pass, so the layout written by the first pass cannot be found by the
    // second.
    TempDir dir;
    std::filesystem::create_directories(dir / "de.lproj");
    std::filesystem::create_directories(dir / "en.lproj");
    std::filesystem::create_directories(dir / "Base.lproj");
    // The tables overlap on purpose. "label.text" is in both, so German must win; "button.text" is
    // only in the English one; the check box is in neither and keeps the layout's text. Keys are
    // the widget's name, a dot and the property.
    writeFile(dir / "de.lproj/Form.strings", "\"label.text\" = \"Treiberversion:\";\n");
    writeFile(dir / "en.lproj/Form.strings",
              "\"label.text\" = \"Version:\";\n\"button.text\" = \"Remove…\";\n");
    // Only the layout moves between passes. In the second it lies in Base.lproj while the tables
    // stay in folders beside that one, so the loader has to look one level up.
    writeFile(dir / (folder + "Form.ui"),
              form(widget("QLabel", "label", property("text", "<string>Driver version:</string>")) +
                   widget("QPushButton", "button", property("text", "<string>Uninstall…</string>")) +
                   widget("QCheckBox", "box", property("text", "<string>Show</string>"))));
    auto owner = std::make_shared<Owner>();
    auto loaded = UiViewLoader().loadView(dir / (folder + "Form.ui"), owner);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->view->viewWithIdentifier<NSTextField>("label")->stringValue(), "Treiberversion:");
    EXPECT_EQ(loaded->view->viewWithIdentifier<NSButton>("button")->title(), "Remove…");
    EXPECT_EQ(loaded->view->viewWithIdentifier<NSButton>("box")->title(), "Show");
  }
}

TEST(UiViewLoader, ConnectsOutletsByNameAndActionsToTheOwner) {
  TempDir dir;
  auto loaded = load(
      dir, form(widget("QCheckBox", "button", property("action", "<string>clicked:</string>", true)) +
                widget("QLabel", "label") +
                // A plain label named for a picture outlet is an empty picture view.
                widget("QLabel", "picture") +
                widget("QPushButton", "refresher", property("action", "<string>refresh</string>", true))));
  ASSERT_TRUE(loaded.result) << loaded.result.error().message;
  const NSView& view = *loaded.result->view;
  Owner& owner = *loaded.owner;
  // The outlet and the view must hold the same object, not two equal ones, or changes made through
  // the outlet would not show in the view.
  EXPECT_EQ(owner.button, view.viewWithIdentifier("button"));
  EXPECT_EQ(owner.label, view.viewWithIdentifier("label"));
  ASSERT_NE(owner.picture, nullptr);
  EXPECT_EQ(owner.picture, view.viewWithIdentifier("picture"));
  EXPECT_EQ(owner.picture->imagePath(), std::nullopt);

  owner.button->performClick();
  view.viewWithIdentifier("refresher")->performClick();
  // Exactly one entry: the check box passed itself as the sender, and the click on the other
  // button went to refresh alone.
  EXPECT_EQ(owner.senders, (std::vector<NSObject*>{owner.button.get()}));
  EXPECT_EQ(owner.refreshes, 1);
  // A control without an action in the layout is left for the owner to wire.
  EXPECT_EQ(view.viewWithIdentifier("label")->target(), nullptr);
}

TEST(UiViewLoader, ListsWhatTheLayoutAsksForInVain) {
  TempDir dir;
  // Two independent faults: a push button named after the text field outlet, and an action Owner
  // does not have. The messages are expected in document order, and the load itself must still
  // succeed.
  auto loaded =
      load(dir, form(widget("QPushButton", "label") +
                     widget("QPushButton", "go", property("action", "<string>frobnicate</string>", true))));
  ASSERT_TRUE(loaded.result) << loaded.result.error().message;
  // The lines of the two <widget> elements: the form's header takes four.
  EXPECT_EQ(
      loaded.result->problems,
      (std::vector<std::string>{dir / "Form.ui" + ": line 6: outlet \"label\" cannot take a QPushButton",
                                dir / "Form.ui" + ": line 7: unknown action \"frobnicate\""}));
  // What was refused leaves no trace: the outlet stays null and the button below gets no target.
  EXPECT_EQ(loaded.owner->label, nullptr);
  EXPECT_EQ(loaded.result->view->viewWithIdentifier("go")->target(), nullptr);
}

TEST(UiViewLoader, FailsWithTheFileAndTheReason) {
  struct Case {
    const char* name;
    // An empty string is not the same as none: it makes a file of zero bytes, which opens but does
    // not parse.
    std::optional<std::string> text;  // none: no file at all
    std::string expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "Form.ui: cannot open the view layout: No such file or directory"},
      {"empty", "", "Form.ui: line 1: No document element found"},
      {"broken XML", "<ui version=\"4.0\">\n <widget class=\"QWidget\">\n  <oops>\n</ui>\n",
       "Form.ui: line 4: "},
      {"not a form", "<html><body/></html>", "Form.ui: not a Qt Designer form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) {
      writeFile(dir / "Form.ui", *c.text);
    }
    UiViewLoader loader;
    auto result = loader.loadView(dir / "Form.ui", std::make_shared<Owner>());
    ASSERT_FALSE(result);
    // Joining the folder to the expected text spells the full path, so the message must name the
    // file by the path the loader was given.
    EXPECT_NE(result.error().message.find(dir / c.expected), std::string::npos) << result.error().message;
  }
}

// A FIFO named as the layout held the host's main thread in open(2) until some writer came; a
// device such as /dev/zero was read until memory ran out. Each case runs in a child whose hang
// guard fails it if the loader blocks.
TEST(UiViewLoader, RefusesWhatIsNoRegularFileWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir& dir)> make;  // gives the layout's path
    std::string expected;                                 // after the path
  };
  const Case cases[] = {
      {"FIFO",
       [](const TempDir& dir) {
         // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
         // stand in a function that returns a string.
         EXPECT_EQ(::mkfifo((dir / "Form.ui").c_str(), 0600), 0);
         return dir / "Form.ui";
       },
       ": not a regular file"},
      {"device", [](const TempDir&) { return std::string("/dev/zero"); }, ": not a regular file"},
      {"folder",
       [](const TempDir& dir) {
         EXPECT_EQ(::mkdir((dir / "Form.ui").c_str(), 0700), 0);
         return dir / "Form.ui";
       },
       ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made inside the child too, so the FIFO or directory belongs to this one case.
    runInChild([&] {
      TempDir dir;
      std::string path = c.make(dir);
      auto result = UiViewLoader().loadView(path, std::make_shared<Owner>());
      ASSERT_FALSE(result);
      // Compared whole, unlike the parse errors above: the path and the reason are the entire
      // message.
      EXPECT_EQ(result.error().message, path + c.expected);
    });
  }
}

// One byte past the cap is refused before any of it is parsed; a layout of exactly the cap loads.
TEST(UiViewLoader, RefusesALayoutLargerThanTheCap) {
  TempDir dir;
  std::string text = form(widget("QPushButton", "button"));
  // Pads the form to exactly the cap, so this load and the next differ by a single byte.
  text.resize(UiForm::kMaxFileSize, ' ');  // whitespace after the document is still a form
  auto atCap = load(dir, text);
  ASSERT_TRUE(atCap.result) << atCap.result.error().message;
  // A connected outlet shows that the padded form was really parsed, not merely let through.
  EXPECT_NE(atCap.owner->button, nullptr);

  // The extra space keeps the XML valid, so size is the only ground for refusing it.
  auto overCap = load(dir, text + ' ');
  ASSERT_FALSE(overCap.result);
  // The size is spelled out in the text, so a change of UiForm::kMaxFileSize needs a change here
  // as well.
  EXPECT_EQ(overCap.result.error().message, dir / "Form.ui" + ": larger than 16 MiB");
  EXPECT_EQ(overCap.owner->button, nullptr);
}

}  // namespace
