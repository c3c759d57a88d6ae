// The pane in the user's language: its view and its sheet as prefpane-host shows them
// (--dump), each text falling back on its own where a table lacks it, and the view rendered in
// each language with every text fitting its control.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSize>

#include "AppKit/NSWindow.h"
#include "Foundation/StringsTable.h"
#include "PaneBundle.h"
#include "PaneWindow.h"
#include "PreferencePanes/PreferencePaneLoader.h"
#include "PreferencePanes/UiForm.h"
#include "QtSheetPresenter.h"
#include "QtViewLoader.h"
#include "RunLoopNotifier.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::PaneBundleCopy;
using kt::test::ProcessResult;
using kt::test::ScopedTempHome;
using kt::test::TempDir;

// Labels whose layout text is a placeholder the pane replaces at set-up.
const std::set<std::string> kFilledAtSetUp = {"titleText", "driverVersion", "softwareVersion"};

StringsTable::Table tableAt(const std::string& path) {
  auto table = StringsTable::parse(kt::test::readFile(path));
  EXPECT_TRUE(table) << path << ": " << table.error().message;
  return table ? *table : StringsTable::Table{};
}

std::string valueOr(const StringsTable::Table& table, const std::string& key, const std::string& fallback) {
  auto found = table.find(key);
  return found == table.end() ? fallback : found->second;
}

class PaneLanguages : public ::testing::Test {
 protected:
  // The host on `bundle`, offscreen, with the sheet opened, in the language `env` gives.
  QJsonObject dump(const std::map<std::string, std::string>& language,
                   const std::string& bundle = kt::test::kBuiltPane) const {
    std::map<std::string, std::string> env = language;
    env.emplace("XDG_RUNTIME_DIR", runtime_.path());
    env.emplace("LSAN_OPTIONS", "suppressions=" KT_LSAN_SUPPRESSIONS ":print_suppressions=0");
    ProcessResult r = kt::test::runProcess(
        {KT_HOST_PATH, "--offscreen", "--click", "uninstallButton", "--dump", bundle}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
  }

  static std::string textOf(const QJsonObject& state, const std::string& outlet) {
    QJsonObject control = state["outlets"].toObject()[QString::fromStdString(outlet)].toObject();
    return (control.contains("title") ? control["title"] : control["stringValue"]).toString().toStdString();
  }
  static std::string sheetText(const QJsonObject& state, const char* key) {
    return state["sheet"].toObject()[key].toString().toStdString();
  }
  static std::string sheetButton(const QJsonObject& state, int index) {
    return state["sheet"].toObject()["buttons"].toArray()[index].toString().toStdString();
  }

  ScopedTempHome home_;
  TempDir runtime_;
};

struct Language {
  const char* name;
  const char* lang;    // LANG
  const char* folder;  // the bundle's language folder, or "" for the base texts
  const char* cancel;  // the sheet's first button, as a check on the language itself
};

void PrintTo(const Language& language, std::ostream* os) {
  *os << language.name;
}

class PaneLanguage : public PaneLanguages, public ::testing::WithParamInterface<Language> {};

// Every text of the view and the sheet is the language's own; a layout text the language's table
// does not translate fails, as does a table the host does not find.
TEST_P(PaneLanguage, TheViewAndTheSheetSpeakIt) {
  const Language& language = GetParam();
  const std::string resources = kt::test::kBuiltPane + "/Contents/Resources/";
  const std::string folder = *language.folder ? resources + language.folder + ".lproj/" : resources;
  const StringsTable::Table view =
      *language.folder ? tableAt(folder + "PrefPane.strings") : StringsTable::Table{};
  const StringsTable::Table sheet = tableAt(folder + "InfoPlist.strings");

  QJsonObject state = dump({{"LANG", language.lang}});
  auto form = UiForm::readFromFile(resources + "PrefPane.ui");
  ASSERT_TRUE(form) << form.error().message;
  for (const UiWidget& widget : form->widgets()) {
    if (!widget.text || widget.text->empty() || kFilledAtSetUp.count(widget.objectName)) {
      continue;
    }
    SCOPED_TRACE(widget.objectName);
    const std::string key = widget.objectName + ".text";
    if (*language.folder) {
      EXPECT_TRUE(view.count(key)) << "no translation of \"" << *widget.text << "\"";
    }
    EXPECT_EQ(textOf(state, widget.objectName), valueOr(view, key, *widget.text));
  }
  EXPECT_EQ(sheetText(state, "messageText"), valueOr(sheet, "UninstallConfirmation", "?"));
  EXPECT_EQ(sheetText(state, "informativeText"), valueOr(sheet, "UninstallInformation", "?"));
  EXPECT_EQ(sheetButton(state, 0), valueOr(sheet, "Cancel", "?"));
  EXPECT_EQ(sheetButton(state, 1), valueOr(sheet, "Uninstall", "?"));
  EXPECT_EQ(sheetButton(state, 0), language.cancel);
}

const Language kLanguages[] = {
    {"German", "de_DE.UTF-8", "de", "Abbrechen"},
    {"French", "fr_FR.UTF-8", "fr", "Annuler"},
    {"English", "en_GB.UTF-8", "", "Cancel"},
    // A language the bundle does not speak gets the base texts.
    {"Portuguese", "pt_BR.UTF-8", "", "Cancel"},
};
INSTANTIATE_TEST_SUITE_P(Languages, PaneLanguage, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                           return std::string(info.param.name);
                         });

// Removes the entry for `key` from the table at path.
void dropEntry(const std::string& path, const std::string& key) {
  std::string text = kt::test::readFile(path);
  auto at = text.find("\"" + key + "\"");
  ASSERT_NE(at, std::string::npos) << key;
  text.erase(at, text.find('\n', at) + 1 - at);
  kt::test::writeFile(path, text);
}

// Each text is looked up on its own: a table without it hands that text, and only that one, to the
// next language, then to English, then to the layout.
TEST_F(PaneLanguages, AMissingTranslationFallsBackTextByText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> language;
    std::function<void(const PaneBundleCopy&)> edit;
    std::map<std::string, std::string> texts;  // outlet, or "sheet:<n>" for a sheet button
  };
  const Case cases[] = {
      {"ToTheLayout",
       {{"LANG", "de_DE.UTF-8"}},
       [](const PaneBundleCopy& copy) {
         dropEntry(copy.resource("de.lproj/PrefPane.strings"), "uninstallButton.text");
       },
       {{"uninstallButton", "Uninstall…"}, {"openEditorButton", "Editor öffnen …"}}},
      {"ToEnglishBeforeTheLayout",
       {{"LANG", "de_DE.UTF-8"}},
       [](const PaneBundleCopy& copy) {
         dropEntry(copy.resource("de.lproj/PrefPane.strings"), "uninstallButton.text");
         fs::create_directories(copy.resource("en.lproj"));
         kt::test::writeFile(copy.resource("en.lproj/PrefPane.strings"),
                             "\"uninstallButton.text\" = \"Remove…\";\n");
       },
       {{"uninstallButton", "Remove…"},
        {"menuVisibleChk", "Statusmenü des Tablets in der Menüleiste anzeigen"}}},
      {"SheetToEnglish",
       {{"LANG", "de_DE.UTF-8"}},
       [](const PaneBundleCopy& copy) { dropEntry(copy.resource("de.lproj/InfoPlist.strings"), "Cancel"); },
       {{"sheet:0", "Cancel"}, {"sheet:1", "Deinstallieren"}}},
      {"ToTheNextLanguage",
       {{"LANGUAGE", "pt_BR:fr:de"}, {"LANG", "de_DE.UTF-8"}},
       [](const PaneBundleCopy& copy) {
         dropEntry(copy.resource("fr.lproj/PrefPane.strings"), "uninstallButton.text");
       },
       {{"uninstallButton", "Deinstallieren …"},
        {"openEditorButton", "Ouvrir l’éditeur…"},
        {"sheet:0", "Annuler"}}},
      // A table that does not read counts as missing, rather than showing half of it.
      {"BrokenTable",
       {{"LANG", "de_DE.UTF-8"}},
       [](const PaneBundleCopy& copy) {
         kt::test::writeFile(copy.resource("de.lproj/PrefPane.strings"),
                             "\"menuVisibleChk.text\" = \"Status");
       },
       {{"menuVisibleChk", "Show the tablet's status menu in the menu bar"}, {"sheet:0", "Abbrechen"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneBundleCopy copy;
    c.edit(copy);
    QJsonObject state = dump(c.language, copy.path());
    for (const auto& [where, text] : c.texts) {
      if (where.starts_with("sheet:")) {
        EXPECT_EQ(sheetButton(state, std::stoi(where.substr(6))), text) << where;
      } else {
        EXPECT_EQ(textOf(state, where), text) << where;
      }
    }
  }
}

// -- Rendered ------------------------------------------------------------------------------------

// Checks that every visible text below `top` fits its label or button; gives how many there were.
int expectTextsFit(const QWidget& top) {
  int texts = 0;
  for (QWidget* widget : top.findChildren<QWidget*>()) {
    auto* label = qobject_cast<QLabel*>(widget);
    auto* button = qobject_cast<QAbstractButton*>(widget);
    QString text = label ? label->text() : button ? button->text() : QString();
    if (text.isEmpty() || !widget->isVisible()) {
      continue;
    }
    ++texts;
    SCOPED_TRACE(widget->objectName().toStdString() + ": " + text.toStdString());
    if (label && label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(widget->width(), widget->sizeHint().width());
      EXPECT_GE(widget->height(), widget->sizeHint().height());
    }
  }
  return texts;
}

// The size the layout was drawn at: the top-level form's geometry (its first width and height).
QSize designedSize(const std::string& layoutPath) {
  const std::string ui = kt::test::readFile(layoutPath);
  auto number = [&](const std::string& tag) {
    auto at = ui.find("<" + tag + ">");
    return at == std::string::npos ? -1 : std::stoi(ui.substr(at + tag.size() + 2));
  };
  return QSize(number("width"), number("height"));
}

class PaneRendering : public ::testing::TestWithParam<Language> {};

// The view and its sheet in the language, rendered as the host shows them and saved beside the
// build for a look; each visible text must fit its control at the pane's own size, so a translation longer
// than the layout allows (a clipped check box, a cut-off button, a window pushed wider) fails here.
TEST_P(PaneRendering, EveryTextFitsItsControl) {
  const Language language = GetParam();
  kt::test::runInChildWithHome([&](const ScopedTempHome&) {
    ::setenv("LANG", language.lang, 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "PaneLanguages_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QtViewLoader loader;
    auto pane = PreferencePaneLoader::loadPane(kt::test::kBuiltPane, loader);
    ASSERT_TRUE(pane) << pane.error().message;
    PaneWindow window;
    window.setContent(loader.takeWidget());
    window.show();
    QApplication::processEvents();
    // A translation that needs more room than the pane was drawn with makes the window grow.
    const QSize designed = designedSize(kt::test::kBuiltPane + "/Contents/Resources/PrefPane.ui");
    EXPECT_EQ(window.width(), designed.width());
    EXPECT_EQ(window.height(), designed.height());

    // The sheet too: its dialog sizes itself to its texts, within the screen.
    auto presenter = std::make_shared<QtSheetPresenter>(window);
    pane->window = std::make_shared<NSWindow>();
    pane->window->setContentView(pane->view);
    pane->window->setSheetPresenter(presenter);
    window.findChild<QAbstractButton*>("uninstallButton")->click();
    RunLoopNotifier::drain();
    QWidget* sheet = presenter->currentDialog();
    ASSERT_TRUE(sheet);

    const std::string shot = std::string(KT_TEST_BINARY_DIR) + "/tests/host/pane-" + language.name + ".png";
    ASSERT_TRUE(window.snapshot(sheet).save(QString::fromStdString(shot), "png")) << shot;
    EXPECT_GT(expectTextsFit(window), 0);
    EXPECT_GT(expectTextsFit(*sheet), 0);
    // The widgets show the translation, not only their models.
    auto* box = window.findChild<QAbstractButton*>("menuVisibleChk");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().startsWith("Show"), std::string(language.folder).empty())
        << box->text().toStdString();
  });
}

INSTANTIATE_TEST_SUITE_P(Languages, PaneRendering, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
