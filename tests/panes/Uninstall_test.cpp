// The pane's privileged uninstall, driven as the host drives it: the built bundle loaded through
// the platform's loader, shown in a window whose sheets a script answers, the uninstall button
// clicked through its model and the administrator right answered by the scripted backends. The
// authorization exists once per process, so every case runs in a child of its own with a HOME
// and a system root of its own. The last cases run the bundle's uninstall.sh itself against
// staged installs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "AppKit/AlertSheet.h"
#include "AppKit/NSAlert.h"
#include "AppKit/NSButton.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"
#include "AppKit/ScriptedSheetPresenter.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSString.h"
#include "PaneBundle.h"
#include "PreferencePanes/NSPreferencePane.h"
#include "test_support.h"

#ifdef KT_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;
using kt::test::exists;
using kt::test::PaneBundleCopy;
using kt::test::readFile;
using kt::test::runInChildWithHome;
using kt::test::ScopedTempHome;
using kt::test::TempDir;
using kt::test::waitUntil;
using kt::test::writeFile;

const std::string kBuiltTitle = "Morvanta Tablet";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Writes a file, making its folders first.
void put(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, contents);
}

std::string scriptPathFor(const std::string& root, const std::string& title) {
  return root + "/Library/PreferencePanes/" + title + ".prefPane/Contents/Resources/uninstall.sh";
}

std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Stands in for the installed uninstall.sh: records how the shell ran it, writes more output
// than a pipe holds, then waits for the test's go-ahead before it marks its end, so a case sees
// the pane while the script still runs. It gives up waiting after a minute, so a failed case
// leaves nothing running for long.
class RecordingScript {
 public:
  RecordingScript(const std::string& root, const std::string& title, int exitStatus = 0)
      : path_(scriptPathFor(root, title)) {
    fs::create_directories(fs::path(path_).parent_path());
    std::string record = singleQuoted(dir_ / "record");
    std::string go = singleQuoted(dir_ / "go");
    std::string done = singleQuoted(dir_ / "done");
    std::string text = "{ printf '%s\\n' \"$0\" \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }";
    text += " > " + record + ".tmp && mv " + record + ".tmp " + record + "\n";
    text += "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2\n";
    text += "i=0\n";
    text += "while [ ! -e " + go + " ] && [ \"$i\" -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n";
    text += ": > " + done + "\n";
    text += "exit " + std::to_string(exitStatus) + "\n";
    writeFile(path_, text, 0755);
  }

  const std::string& path() const { return path_; }
  bool started() const { return exists(dir_ / "record"); }
  // $0, then $#, then each argument: how /bin/sh ran the script.
  std::vector<std::string> recorded() const { return linesOf(readFile(dir_ / "record")); }
  void letFinish() const { writeFile(dir_ / "go", ""); }
  bool finished() const { return exists(dir_ / "done"); }

 private:
  TempDir dir_;
  std::string path_;
};

struct AuthorizationLog {
  std::vector<std::string> lines;

  std::vector<std::string> of(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (startsWith(line, prefix)) {
        found.push_back(line);
      }
    }
    return found;
  }
  std::vector<std::string> creations() const { return of("AuthorizationCreate "); }
  std::vector<std::string> rightsRequests() const { return of("AuthorizationCopyRights "); }
  std::vector<std::string> runRequests() const { return of("AuthorizationExecuteWithPrivileges options="); }
  std::vector<std::string> runEnds() const { return of("AuthorizationExecuteWithPrivileges ended "); }
};

// A loaded pane in a window whose sheets a script answers, with the scripted authorization
// backend and its log.
class UninstallScene {
 public:
  explicit UninstallScene(const std::string& authorization,
                          const std::string& bundle = kt::test::kBuiltPane) {
    ::setenv("KT_AUTHORIZATION", authorization.c_str(), 1);
    ::setenv("KT_AUTHORIZATION_LOG", logPath().c_str(), 1);
    auto loaded = kt::test::loadPane(bundle);
    EXPECT_TRUE(loaded) << loaded.error().message;
    if (!loaded) {
      return;
    }
    pane = *loaded;
    pane.window = std::make_shared<NSWindow>();
    pane.window->setContentView(pane.view);
    pane.window->setSheetPresenter(presenter);
    button = pane.view->viewWithIdentifier<NSButton>("uninstallButton");
    notice = pane.view->viewWithIdentifier<NSTextField>("uninstalledText");
    editor = pane.view->viewWithIdentifier<NSButton>("openEditorButton");
    EXPECT_TRUE(button && notice && editor);
  }

  // Clicks the uninstall button and gives back the sheet it opened, or null.
  std::shared_ptr<AlertSheet> click() {
    std::size_t before = presenter->presentedCount();
    button->performClick();
    auto open = presenter->openSheets();
    if (presenter->presentedCount() != before + 1 || open.empty()) {
      return nullptr;
    }
    return open.back();
  }

  // Answers the sheet and waits until its end callback has run (the sheet lets go of the alert
  // right after it).
  void answer(const std::shared_ptr<AlertSheet>& sheet, NSModalResponse returnCode) {
    ASSERT_TRUE(sheet && sheet->isOpen());
    std::weak_ptr<const NSObject> alert = sheet->alert()->weak_from_this();
    presenter->addAnswer(returnCode);
    ASSERT_TRUE(waitUntil([&] { return alert.expired(); })) << "the sheet's end callback never ran";
  }

  // One attempt: a click, and the sheet answered.
  void attempt(NSModalResponse returnCode = NSAlertSecondButtonReturn) {
    auto sheet = click();
    ASSERT_TRUE(sheet) << "the click opened no sheet";
    answer(sheet, returnCode);
  }

  bool ready() const { return notice->isHidden() && button->isEnabled() && editor->isEnabled(); }
  // The editor went with the software, so its button goes too.
  bool uninstalled() const { return !notice->isHidden() && !button->isEnabled() && !editor->isEnabled(); }

  AuthorizationLog log() const { return {linesOf(readFile(logPath()))}; }

  std::string logPath() const { return logs_ / "authorization.log"; }

  LoadedPane pane;
  std::shared_ptr<ScriptedSheetPresenter> presenter = std::make_shared<ScriptedSheetPresenter>();
  std::shared_ptr<NSButton> button;
  std::shared_ptr<NSButton> editor;
  std::shared_ptr<NSTextField> notice;

 private:
  TempDir logs_;
};

// The script's end is reaped through the main run loop; a case that ran it waits for that, so
// nothing it started outlives it.
void expectScriptEnded(const UninstallScene& scene, std::size_t runs = 1) {
  EXPECT_TRUE(waitUntil([&] { return scene.log().runEnds().size() == runs; })) << "the script was not reaped";
}

// The whole road through the built bundle: a click on the uninstall button, the sheet answered
// with Uninstall, the right granted, the script run by the shell with its one argument, and the
// pane uninstalled while the script still runs.
TEST(UninstallRoad, ClickConfirmGrantRunUninstalled) {
  runInChildWithHome([](const ScopedTempHome& home) {
    RecordingScript script(home.systemRoot(), kBuiltTitle);
    UninstallScene scene("grant");
    ASSERT_TRUE(scene.ready());

    auto sheet = scene.click();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(scene.log().lines.empty()) << "nothing is authorized before the user confirms";
    scene.answer(sheet, NSAlertSecondButtonReturn);

    // The state changes as soon as the run is requested; the script has not ended yet.
    EXPECT_TRUE(scene.uninstalled());
    EXPECT_FALSE(script.finished());
    AuthorizationLog log = scene.log();
    ASSERT_EQ(log.lines.size(), 3u) << readFile(scene.logPath());
    EXPECT_EQ(log.lines[0], "AuthorizationCreate backend=\"grant\" flags=0x0 rights=null status=0");
    EXPECT_EQ(log.lines[1],
              "AuthorizationCopyRights flags=0x13 rights=[{name=\"system.privilege.admin\" value=\"/bin/sh\" "
              "length=7 flags=0x0}] status=0");
    EXPECT_TRUE(startsWith(log.lines[2],
                           "AuthorizationExecuteWithPrivileges options=0x0 tool=\"/bin/sh\" arguments=[" +
                               quotedBytes(script.path()) + "] pid="))
        << log.lines[2];

    ASSERT_TRUE(waitUntil([&] { return script.started(); })) << "the script never ran";
    // The shell got one argument, the script's path: it is $0 to the script, which got none.
    EXPECT_EQ(script.recorded(), (std::vector<std::string>{script.path(), "0"}));
    EXPECT_TRUE(scene.uninstalled());
    EXPECT_FALSE(script.finished());

    script.letFinish();
    ASSERT_TRUE(waitUntil([&] { return script.finished(); })) << "output nobody reads held the script up";
    expectScriptEnded(scene);
    EXPECT_TRUE(startsWith(scene.log().runEnds().at(0), "AuthorizationExecuteWithPrivileges ended pid="));
    EXPECT_NE(scene.log().runEnds().at(0).find(" exit=0 status=0"), std::string::npos);

    // Uninstalled for good: the disabled button opens no sheet, and the check box still saves.
    EXPECT_FALSE(scene.click());
    EXPECT_TRUE(scene.uninstalled());
    auto box = scene.pane.view->viewWithIdentifier<NSButton>("menuVisibleChk");
    ASSERT_TRUE(box);
    box->performClick();
    auto prefs = NSMutableDictionary::dictionaryWithContentsOfFile(home.preferencesPath("Tablet"));
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(prefs->objectForKey("HideStatusMenu"));
    EXPECT_EQ(*prefs->objectForKey("HideStatusMenu"), PlistValue(box->state() != NSControlStateValueOn));
  });
}

// The system never tells the pane how the script ended; ours does, and a script that failed is
// said beside the uninstalled text, which stays as it is.
TEST(UninstallRoad, AScriptThatFailsIsSaidBesideTheUninstalledText) {
  struct Case {
    int exitStatus;
    const char* said;  // "" for nothing
  };
  for (const Case& c : {Case{0, ""}, Case{3, "The uninstall script ended with an error (status 3)"}}) {
    SCOPED_TRACE(c.exitStatus);
    runInChildWithHome([&](const ScopedTempHome& home) {
      RecordingScript script(home.systemRoot(), kBuiltTitle, c.exitStatus);
      UninstallScene scene("grant");
      auto problem = scene.pane.view->viewWithIdentifier<NSTextField>("uninstallProblemText");
      ASSERT_TRUE(problem);
      EXPECT_TRUE(problem->isHidden());
      scene.attempt();
      ASSERT_TRUE(scene.uninstalled());
      script.letFinish();
      ASSERT_TRUE(waitUntil([&] { return !scene.log().runEnds().empty(); })) << "the script never ended";
      kt::RunLoop::main().runOnce(std::chrono::milliseconds(0));
      EXPECT_TRUE(scene.uninstalled());
      if (*c.said) {
        EXPECT_FALSE(problem->isHidden());
        EXPECT_NE(problem->stringValue().find(c.said), std::string::npos) << problem->stringValue();
      } else {
        EXPECT_TRUE(problem->isHidden()) << problem->stringValue();
      }
    });
  }
}

TEST(UninstallSheet, TextsComeFromTheStringsTable) {
  struct Case {
    const char* name;
    std::optional<std::string> table;  // InfoPlist.strings; none: no table at all
    std::vector<std::string> buttons;
    std::string message;
    std::string information;
  };
  const Case cases[] = {
      {"every key",
       "\"UninstallInformation\" = \"Everything goes.\";\n\"Uninstall\" = \"Remove\";\n"
       "\"Cancel\" = \"Keep it\";\n\"UninstallConfirmation\" = \"Remove the tablet software?\";\n",
       {"Keep it", "Remove"},
       "Remove the tablet software?",
       "Everything goes."},
      // The lookup gives the key itself when the table lacks it; the pane adds nothing of its own.
      {"keys missing",
       "\"Uninstall\" = \"Remove\";\n\"UninstallConfirmation\" = \"Remove it?\";\n",
       {"Cancel", "Remove"},
       "Remove it?",
       "UninstallInformation"},
      {"no table", std::nullopt, {"Cancel", "Uninstall"}, "UninstallConfirmation", "UninstallInformation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome&) {
      PaneBundleCopy bundle;
      if (c.table) {
        writeFile(bundle.resource("InfoPlist.strings"), *c.table);
      } else {
        fs::remove(bundle.resource("InfoPlist.strings"));
      }
      UninstallScene scene("grant", bundle.path());
      auto sheet = scene.click();
      ASSERT_TRUE(sheet);
      const NSAlert* alert = sheet->alert();
      EXPECT_EQ(alert->buttonTitles(), c.buttons);
      EXPECT_EQ(alert->messageText(), c.message);
      EXPECT_EQ(alert->informativeText(), c.information);
      EXPECT_EQ(alert->alertStyle(), NSAlertStyle::Warning);
      EXPECT_EQ(scene.presenter->openSheets().size(), 1u);
      EXPECT_TRUE(scene.ready());
    });
  }
}

// Only the second button goes on: the first, and any code a front end might end a sheet with
// otherwise, makes no authorization and runs nothing.
TEST(UninstallSheet, AnyAnswerButUninstallDoesNothing) {
  for (NSModalResponse answer :
       {NSAlertFirstButtonReturn, NSAlertThirdButtonReturn, NSModalResponse{0}, NSModalResponse{-1001}}) {
    SCOPED_TRACE(answer);
    runInChildWithHome([&](const ScopedTempHome& home) {
      RecordingScript script(home.systemRoot(), kBuiltTitle);
      UninstallScene scene("grant");
      scene.attempt(answer);
      EXPECT_TRUE(scene.log().lines.empty()) << readFile(scene.logPath());
      EXPECT_TRUE(scene.ready());
      EXPECT_FALSE(script.started());
      // The button stays usable: another click opens another sheet.
      EXPECT_TRUE(scene.click());
    });
  }
}

// The sheet holds the controller weakly: a pane the host let go of while its sheet was open is
// neither kept alive nor called, and nothing is authorized for it.
TEST(UninstallSheet, PaneGoneBeforeTheAnswerAuthorizesNothing) {
  runInChildWithHome([](const ScopedTempHome&) {
    UninstallScene scene("grant");
    auto sheet = scene.click();
    ASSERT_TRUE(sheet);
    std::weak_ptr<NSPreferencePane> controller = scene.pane.controller;
    scene.pane.controller.reset();
    EXPECT_TRUE(controller.expired()) << "something besides the host holds the controller";
    scene.answer(sheet, NSAlertSecondButtonReturn);
    EXPECT_TRUE(scene.log().lines.empty()) << readFile(scene.logPath());
  });
}

TEST(UninstallAuthorization, EachAnswerOfTheBackend) {
  struct Case {
    const char* name;
    std::string authorization;
    int attempts;
    std::size_t creations;
    std::size_t rightsRequests;
    std::size_t runRequests;
    bool uninstalled;
  };
  const Case cases[] = {
      {"refused", "deny", 2, 1, 2, 0, false},
      {"dialog cancelled", "cancel", 1, 1, 1, 0, false},
      // The authorization made before a cancelled request is asked for the right again; a
      // request that did not ask would decide on nothing.
      {"cancelled, then granted", "cancel,grant", 2, 1, 2, 1, true},
      {"refused, then granted", "deny,grant", 2, 1, 2, 1, true},
      // A failed creation leaves no authorization, so the next attempt starts again from creation.
      {"creation fails, then works", "create-fail,grant", 2, 2, 1, 1, true},
      {"creation always fails", "create-fail", 2, 2, 0, 0, false},
      // A run that did not start is no uninstall: the pane stays ready for another try.
      {"run fails", "exec-fail", 1, 1, 1, 1, false},
      {"run fails, then starts", "exec-fail,grant", 2, 1, 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      RecordingScript script(home.systemRoot(), kBuiltTitle);
      script.letFinish();
      UninstallScene scene(c.authorization);
      for (int i = 0; i < c.attempts; ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        ASSERT_TRUE(scene.ready()) << "the pane is not ready for another attempt";
        scene.attempt();
      }
      AuthorizationLog log = scene.log();
      EXPECT_EQ(log.creations().size(), c.creations) << readFile(scene.logPath());
      EXPECT_EQ(log.rightsRequests().size(), c.rightsRequests) << readFile(scene.logPath());
      EXPECT_EQ(log.runRequests().size(), c.runRequests) << readFile(scene.logPath());
      EXPECT_EQ(scene.uninstalled(), c.uninstalled);
      EXPECT_EQ(scene.ready(), !c.uninstalled);
      if (c.uninstalled) {
        ASSERT_TRUE(waitUntil([&] { return script.finished(); }));
        EXPECT_EQ(script.recorded(), (std::vector<std::string>{script.path(), "0"}));
        expectScriptEnded(scene);
      } else {
        EXPECT_FALSE(script.started());
      }
#ifdef KT_UNDER_ASAN
      // Each attempt that reaches the run puts a new script path in the shell's arguments; the
      // one it replaces must be freed.
      EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    });
  }
}

// A title of that many UTF-8 bytes, in folders of at most 240 bytes, so every name on the path
// stays within what a file system takes; two-byte characters, so bytes and characters differ.
std::string titleOfBytes(std::size_t bytes) {
  auto name = [](std::size_t size) {
    std::string text;
    while (text.size() + 2 <= size) {
      text += "\xc3\xa9";  // é
    }
    return text.size() < size ? text + "x" : text;
  };
  std::string folders = name(230) + "/" + name(230) + "/" + name(230) + "/";
  return folders + name(bytes - folders.size());
}

TEST(UninstallScriptPath, TitleGoesInVerbatim) {
  TempDir marks;  // in the parent, so a case that ran a command from the title shows it here
  struct Case {
    const char* name;
    std::optional<std::string> title;  // none: the bundle has no ProductTitle
    bool runs;
  };
  const std::string shellTitle = "50%@ Off %s%n $(touch " + marks / "ran" + "); rm -rf " + marks / "victim" +
                                 " `touch " + marks / "ran2" + "`";
  const Case cases[] = {
      {"a space", "Example Pad", true},
      {"per-cent signs and shell characters", shellTitle, true},
      {"quotes and a backslash", "It's \"the\" \\ pad", true},
      {"outside ASCII",
       "Tablette \xc3\x9c"
       "berall \xe6\x97\xa5\xe6\x9c\xac",
       true},
      // 66 bytes of format and 933 of title: 999 bytes and the terminator fill the buffer.
      {"933 bytes", titleOfBytes(933), true},
      // One more would be cut short in the buffer and name another file: never run, and nobody
      // is asked for a password for it.
      {"934 bytes", titleOfBytes(934), false},
      {"no title", std::nullopt, false},
  };
  ASSERT_EQ(titleOfBytes(933).size(), 933u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(marks / "victim", "still here");
    runInChildWithHome([&](const ScopedTempHome& home) {
      PaneBundleCopy bundle;
      bundle.editInfo([&](NSMutableDictionary& info) {
        if (c.title) {
          info.setObject(*c.title, "ProductTitle");
        } else {
          info.removeObjectForKey("ProductTitle");
        }
      });
      std::optional<RecordingScript> script;
      if (c.title) {
        script.emplace(home.systemRoot(), *c.title);
        script->letFinish();
      }
      UninstallScene scene("grant", bundle.path());
      scene.attempt();
      AuthorizationLog log = scene.log();
      if (c.runs) {
        ASSERT_EQ(log.runRequests().size(), 1u) << readFile(scene.logPath());
        std::string expected = scriptPathFor(home.systemRoot(), *c.title);
        EXPECT_NE(log.runRequests()[0].find(" arguments=[" + quotedBytes(expected) + "] "), std::string::npos)
            << log.runRequests()[0];
        ASSERT_TRUE(waitUntil([&] { return script->finished(); }));
        EXPECT_EQ(script->recorded(), (std::vector<std::string>{expected, "0"}));
        EXPECT_TRUE(scene.uninstalled());
        expectScriptEnded(scene);
      } else {
        EXPECT_TRUE(log.lines.empty()) << readFile(scene.logPath());
        EXPECT_TRUE(scene.ready());
        if (script) {
          EXPECT_FALSE(script->started());
        }
      }
    });
    EXPECT_FALSE(exists(marks / "ran"));
    EXPECT_FALSE(exists(marks / "ran2"));
    EXPECT_EQ(readFile(marks / "victim"), "still here");
  }
}

// --- uninstall.sh itself ---

const std::string kBuiltScript = kt::test::kBuiltPane + "/Contents/Resources/uninstall.sh";
const std::string kRootInPrefix = KT_UNINSTALL_ROOT_IN_PREFIX;
const std::string kPolicyInPrefix = KT_UNINSTALL_POLICY_IN_PREFIX;

// Everything under a folder, with each link's target, to see what a run changed.
std::set<std::string> treeOf(const std::string& top) {
  std::set<std::string> entries;
  if (!fs::exists(fs::symlink_status(top))) {
    return entries;
  }
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    std::string entry = it->path().lexically_relative(top).string();
    if (it->is_symlink()) {
      entry += " -> " + fs::read_symlink(it->path()).string();
    }
    entries.insert(entry);
  }
  return entries;
}

// Runs the script as the pane has it run: by /bin/sh with its path, in pkexec's bare
// environment.
kt::test::ProcessResult runScript(const std::string& path) {
  return kt::test::runProcess({"/usr/bin/env", "-i", "/bin/sh", path});
}

// Runs the script's text as if it still stood at path, which the first run removed.
kt::test::ProcessResult runScriptAgain(const std::string& text, const std::string& path) {
  return kt::test::runProcess({"/usr/bin/env", "-i", "/bin/sh", "-c", text, path});
}

// An install laid out by hand under a prefix of its own: the pane bundle with the built script,
// the editor, the polkit policy, and things of others beside each, which must stay. `outside`
// stands for the rest of the machine.
class StagedInstall {
 public:
  explicit StagedInstall(const std::string& title = kBuiltTitle) : title_(title) {
    put(bundle() + "/Contents/Info.plist", "<plist/>");
    put(bundle() + "/Contents/Linux/TabletVAK.so", "code");
    fs::create_directories(fs::path(script()).parent_path());
    fs::copy_file(kBuiltScript, script());
    put(editor() + "/Contents/Info.plist", "<plist/>");
    put(policy(), "<policyconfig/>");
    put(root() + "/Library/PreferencePanes/Other.prefPane/Contents/Info.plist", "<plist/>");
    put(root() + "/Library/PreferencePanes/" + title + " 2.prefPane/Contents/Info.plist", "<plist/>");
    put(root() + "/Applications/Other.app/Contents/Info.plist", "<plist/>");
    put(root() + "/Applications/" + title + ".app.bak", "keep");
    put(fs::path(policy()).parent_path().string() + "/org.other.policy", "<policyconfig/>");
    put(prefix() + "/bin/ktprefs", "program");
    put(outside() + "/keep/file", "keep");
  }

  std::string top() const { return root_.path(); }
  std::string prefix() const { return root_ / "prefix"; }
  std::string root() const { return prefix() + "/" + kRootInPrefix; }
  std::string outside() const { return root_ / "outside"; }
  std::string bundle() const { return root() + "/Library/PreferencePanes/" + title_ + ".prefPane"; }
  std::string script() const { return bundle() + "/Contents/Resources/uninstall.sh"; }
  std::string editor() const { return root() + "/Applications/" + title_ + ".app"; }
  std::string policy() const { return prefix() + "/" + kPolicyInPrefix; }

  // What must be left after an uninstall: everything but the bundle, the editor and the policy.
  std::set<std::string> othersOnly(std::set<std::string> tree) const {
    std::erase_if(tree, [&](const std::string& e) {
      for (const std::string& removed : {bundle(), editor(), policy()}) {
        std::string rel = fs::path(removed).lexically_relative(root_.path()).string();
        if (e == rel || startsWith(e, rel + "/") || startsWith(e, rel + " -> ")) {
          return true;
        }
      }
      return false;
    });
    return tree;
  }
  std::set<std::string> tree() const { return treeOf(root_.path()); }

 private:
  TempDir root_;
  std::string title_;
};

TEST(UninstallScript, RemovesThePackageAndNothingElseAndCanRunTwice) {
  for (const std::string& title : {kBuiltTitle, std::string("It's $(touch x) * [a] \"b\"")}) {
    SCOPED_TRACE(title);
    StagedInstall install(title);
    std::set<std::string> expected = install.othersOnly(install.tree());
    std::string text = readFile(install.script());

    auto first = runScript(install.script());
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(install.tree(), expected);

    auto second = runScriptAgain(text, install.script());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(install.tree(), expected);
  }
}

TEST(UninstallScript, NeverFollowsALinkOutOfTheRoot) {
  struct Case {
    const char* name;
    std::function<void(const StagedInstall&)> arrange;
    int exitCode;
    // Relative to the staged folder: what stays besides the bystanders.
    std::set<std::string> alsoLeft;
  };
  auto linkTo = [](const std::string& target, const std::string& link) {
    fs::remove_all(link);
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
  };
  const Case cases[] = {
      {"the editor is a link out",
       [&](const StagedInstall& s) { linkTo(s.outside() + "/keep", s.editor()); },
       0,
       {}},
      {"the policy is a link out",
       [&](const StagedInstall& s) { linkTo(s.outside() + "/keep/file", s.policy()); },
       0,
       {}},
      {"the bundle holds a link out",
       [&](const StagedInstall& s) {
         linkTo(s.outside() + "/keep", s.bundle() + "/Contents/Resources/data");
       },
       0,
       {}},
      // The folder the editor lies in leads out of the root: the editor stays, the rest goes.
      {"Applications is a link out",
       [&](const StagedInstall& s) {
         put(s.outside() + "/apps/" + kBuiltTitle + ".app/Contents/Info.plist", "<plist/>");
         put(s.outside() + "/apps/Other.app/Contents/Info.plist", "<plist/>");
         linkTo(s.outside() + "/apps", s.root() + "/Applications");
       },
       1,
       {"outside/apps/Morvanta Tablet.app", "outside/apps/Morvanta Tablet.app/Contents",
        "outside/apps/Morvanta Tablet.app/Contents/Info.plist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedInstall install;
    c.arrange(install);
    std::set<std::string> expected = install.othersOnly(install.tree());
    expected.insert(c.alsoLeft.begin(), c.alsoLeft.end());

    auto run = runScript(install.script());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(install.tree(), expected);
    EXPECT_EQ(readFile(install.outside() + "/keep/file"), "keep");
  }
}

// The script finds its root and title in its own path only: a copy anywhere else removes nothing.
TEST(UninstallScript, RefusesAPathNotOfAnInstalledPane) {
  StagedInstall install;
  std::string elsewhere[] = {
      install.root() + "/uninstall.sh",
      install.root() + "/Library/PreferencePanes/.prefPane/Contents/Resources/uninstall.sh",
      install.root() + "/Library/Other/X.prefPane/Contents/Resources/uninstall.sh",
      install.root() + "/Library/PreferencePanes/X.bundle/Contents/Resources/uninstall.sh",
  };
  for (const std::string& path : elsewhere) {
    SCOPED_TRACE(path);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(kBuiltScript, path, fs::copy_options::overwrite_existing);
    auto before = install.tree();
    auto run = runScript(path);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("uninstall.sh:"), std::string::npos) << run.err;
    EXPECT_EQ(install.tree(), before);
  }
  // Run by a relative path, the script cannot tell where it is.
  auto relative =
      kt::test::runProcess({"/bin/sh", "-c", "cd \"$1\" && /usr/bin/env -i /bin/sh ./uninstall.sh", "sh",
                            fs::path(install.script()).parent_path().string()});
  EXPECT_EQ(relative.exitCode, 1);
  EXPECT_TRUE(exists(install.script()));
}

// The pane runs the script with no arguments: a `--help` typed by hand is answered, and must
// never be the uninstall it would otherwise start.
TEST(UninstallScript, AnswersArgumentsAndRemovesNothing) {
  StagedInstall install;
  auto before = install.tree();
  for (const char* argument : {"--help", "-h", "extra"}) {
    SCOPED_TRACE(argument);
    auto run = kt::test::runProcess({"/usr/bin/env", "-i", "/bin/sh", install.script(), argument});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    EXPECT_EQ(install.tree(), before);
  }
}

// A root that is not where the build puts it under a prefix (KT_SYSTEM_ROOT may name any folder):
// the bundle and the editor go, and the policy, which the script cannot place, is not looked for.
TEST(UninstallScript, ARootOutsideAnyPrefixLeavesThePolicyAlone) {
  TempDir top;
  std::string root = top / "elsewhere";
  std::string bundle = root + "/Library/PreferencePanes/" + kBuiltTitle + ".prefPane";
  fs::create_directories(bundle + "/Contents/Resources");
  fs::copy_file(kBuiltScript, bundle + "/Contents/Resources/uninstall.sh");
  put(root + "/Applications/" + kBuiltTitle + ".app/Contents/Info.plist", "<plist/>");
  put(top / "share/polkit-1/actions/keep.policy", "<policyconfig/>");

  auto run = runScript(bundle + "/Contents/Resources/uninstall.sh");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("no policy to remove"), std::string::npos) << run.err;
  EXPECT_EQ(treeOf(top.path()),
            (std::set<std::string>{"elsewhere", "elsewhere/Applications", "elsewhere/Library",
                                   "elsewhere/Library/PreferencePanes", "share", "share/polkit-1",
                                   "share/polkit-1/actions", "share/polkit-1/actions/keep.policy"}));
}

// A dpkg database of its own (DPKG_ROOT), holding one installed package.
class DpkgRoot {
 public:
  std::string root() const { return dir_ / "sys"; }

  // Builds a package of the files under `tree` (paths as installed) and installs it for real.
  void install(const std::string& package, const std::string& tree) const {
    for (const char* folder : {"var/lib/dpkg/updates", "var/lib/dpkg/info"}) {
      fs::create_directories(fs::path(root()) / folder);
    }
    put(root() + "/var/lib/dpkg/status", "");
    put(tree + "/DEBIAN/control",
        "Package: " + package +
            "\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
            "Description: uninstall test package\n");
    std::string deb = dir_ / (package + ".deb");
    auto built = kt::test::runProcess({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree, deb});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    auto installed = kt::test::runProcess({"/usr/bin/dpkg", "--root=" + root(), "--install", deb});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }

  bool installed(const std::string& package) const {
    auto query =
        kt::test::runProcess({"/usr/bin/dpkg-query", "--root=" + root(), "-W", "-f=${Status}", package});
    return query.exitCode == 0 && query.out.find("installed") != std::string::npos &&
           query.out.find("not-installed") == std::string::npos;
  }

 private:
  TempDir dir_;
};

// Installed by a package, the pane is uninstalled by removing that package through dpkg, so its
// records stay true: the package is gone, with its files, and what is not its own stays. A
// second run has nothing left to do.
TEST(UninstallScript, RemovesTheOwningPackageThroughDpkg) {
  if (::geteuid() != 0 || !exists("/usr/bin/dpkg") || !exists("/usr/bin/dpkg-deb")) {
    GTEST_SKIP() << "installing a package into a dpkg root of its own needs root and dpkg";
  }
  DpkgRoot dpkg;
  TempDir tree;
  std::string prefix = "/usr";
  std::string bundle = prefix + "/" + kRootInPrefix + "/Library/PreferencePanes/" + kBuiltTitle + ".prefPane";
  std::string editor = prefix + "/" + kRootInPrefix + "/Applications/" + kBuiltTitle + ".app";
  std::string policy = prefix + "/" + kPolicyInPrefix;
  put(tree / (bundle.substr(1) + "/Contents/Info.plist"), "<plist/>");
  fs::create_directories(tree / (bundle.substr(1) + "/Contents/Resources"));
  fs::copy_file(kBuiltScript, tree / (bundle.substr(1) + "/Contents/Resources/uninstall.sh"));
  put(tree / (editor.substr(1) + "/Contents/Info.plist"), "<plist/>");
  put(tree / policy.substr(1), "<policyconfig/>");
  put(tree / "usr/bin/ktprefs", "program");
  ASSERT_NO_FATAL_FAILURE(dpkg.install("morvanta-uninstall-test", tree.path()));
  put(dpkg.root() + "/usr/bin/other", "not the package's");
  std::string script = dpkg.root() + bundle + "/Contents/Resources/uninstall.sh";
  std::string text = readFile(script);

  auto run = kt::test::runProcess({"/usr/bin/env", "-i", "DPKG_ROOT=" + dpkg.root(), "/bin/sh", script});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("removing the package morvanta-uninstall-test"), std::string::npos) << run.err;
  EXPECT_FALSE(dpkg.installed("morvanta-uninstall-test"));
  for (const std::string& gone : {bundle, editor, policy, std::string("/usr/bin/ktprefs")}) {
    EXPECT_FALSE(exists(dpkg.root() + gone)) << gone;
  }
  EXPECT_EQ(readFile(dpkg.root() + "/usr/bin/other"), "not the package's");

  auto again =
      kt::test::runProcess({"/usr/bin/env", "-i", "DPKG_ROOT=" + dpkg.root(), "/bin/sh", "-c", text, script});
  EXPECT_EQ(again.exitCode, 0) << again.err;
}

// The install as cmake --install makes it, under another prefix and DESTDIR: everything lies
// under the prefix, and the script finds and removes the bundle, the editor, the policy and the
// folders left empty, and leaves the programs and libraries installed beside them.
TEST(UninstallScript, UndoesACmakeInstallUnderAnyPrefix) {
  TempDir dest;
  auto install = kt::test::runProcess(
      {KT_CMAKE_COMMAND, "--install", KT_TEST_BINARY_DIR, "--prefix", "/opt/kt"}, {{"DESTDIR", dest.path()}});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  std::string prefix = dest / "opt/kt";
  std::string root = prefix + "/" + kRootInPrefix;
  std::string bundle = root + "/Library/PreferencePanes/" + kBuiltTitle + ".prefPane";
  std::string editor = root + "/Applications/" + kBuiltTitle + ".app";
  std::string policy = prefix + "/" + kPolicyInPrefix;
  ASSERT_TRUE(exists(bundle + "/Contents/Resources/uninstall.sh"));
  ASSERT_TRUE(exists(editor + "/Contents/Info.plist"));
  ASSERT_TRUE(exists(policy));
  // The policy names the script where this install puts it.
  EXPECT_NE(readFile(policy).find(">/opt/kt/" + fs::path(kRootInPrefix).lexically_normal().string() +
                                  "/Library/PreferencePanes/" + kBuiltTitle +
                                  ".prefPane/Contents/Resources/uninstall.sh<"),
            std::string::npos);
  std::set<std::string> before = treeOf(dest.path());
  for (const std::string& entry : before) {
    EXPECT_TRUE(entry == "opt" || startsWith(entry, "opt/kt")) << entry << " lies outside the prefix";
  }

  auto run = runScript(bundle + "/Contents/Resources/uninstall.sh");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::set<std::string> after = treeOf(dest.path());
  for (const std::string& entry : before) {
    std::string full = dest / entry;
    // With them, the folders that held only them.
    bool removed = startsWith(full, bundle) || startsWith(full, editor) || full == policy ||
                   full == root + "/Library/PreferencePanes" || full == root + "/Library" ||
                   full == root + "/Applications";
    EXPECT_EQ(after.count(entry), removed ? 0u : 1u) << entry;
  }
}

}  // namespace
