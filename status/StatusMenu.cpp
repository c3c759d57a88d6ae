#include "StatusMenu.h"

#include <cstdio>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QPixmap>

#include "Foundation/NSMutableDictionary.h"
#include "Foundation/PlistValue.h"
#include "PreferencesFile.h"

namespace {

constexpr const char* kHideStatusMenu = "HideStatusMenu";

// A tablet with its pen, drawn rather than shipped: the icon needs no image plugin or theme.
QIcon drawnIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x1f, 0x4e, 0x79), 5));
  painter.setBrush(QColor(0xe8, 0xf0, 0xf8));
  painter.drawRoundedRect(QRectF(6, 10, 44, 44), 8, 8);
  painter.setPen(QPen(QColor(0x1f, 0x4e, 0x79), 6, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(58, 6), QPointF(34, 40));
  return QIcon(pixmap);
}

}  // namespace

StatusMenu::StatusMenu(Settings settings)
    : settings_(std::move(settings)),
      titleEntry_(menu_.addAction(QString::fromStdString(settings_.title))),
      preferencesEntry_(nullptr),
      hideEntry_(nullptr),
      launcher_(settings_.hostProgram, settings_.panePath, [this] { report(); }) {
  titleEntry_->setEnabled(false);
  menu_.addSeparator();
  preferencesEntry_ = menu_.addAction(QCoreApplication::translate("StatusMenu", "Open Preferences…"));
  hideEntry_ = menu_.addAction(QCoreApplication::translate("StatusMenu", "Hide Status Menu"));
  QObject::connect(preferencesEntry_, &QAction::triggered, [this] { openPreferences(); });
  QObject::connect(hideEntry_, &QAction::triggered, [this] { hideStatusMenu(); });

  icon_.setIcon(drawnIcon());
  icon_.setToolTip(QString::fromStdString(settings_.title));
  icon_.setContextMenu(&menu_);
  // A click on the icon itself opens the menu too, where the desktop leaves that to us.
  QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
      menu_.popup(QCursor::pos());
    }
  });

  observation_ = NSNotificationCenter::defaultCenter().addObserverForName(
      KTPreferencesUpdated, nullptr,
      [this](const NSNotification& notification) { follow(notification.userInfo); });
}

void StatusMenu::bindStore() {
  auto store = com_KelTorn_PreferencesFile_VAKm::preferenceFileForBrand(settings_.brand);
  // Binding posted the first notification already; this covers a store some other part of the
  // process bound first.
  follow(store ? store->prefs() : nullptr);
}

QAction* StatusMenu::entry(const std::string& name) {
  return name == "hide" ? hideEntry_ : name == "preferences" ? preferencesEntry_ : nullptr;
}

void StatusMenu::follow(const std::shared_ptr<NSMutableDictionary>& prefs) {
  // As the pane reads it: hidden only for a value that reads true; a missing key, and a file
  // that does not read as a dictionary, leave the menu shown.
  const PlistValue* hide = prefs ? prefs->objectForKey(kHideStatusMenu) : nullptr;
  hideStatusMenu_ = hide ? std::optional<bool>(boolValue(*hide)) : std::nullopt;
  const bool shown = !hideStatusMenu_.value_or(false);
  if (shown && !saidNoStatusArea_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
    saidNoStatusArea_ = true;
    std::fputs(
        "morvanta-status: the desktop has no status area (no status-notifier watcher on the session bus "
        "and no system tray), so the status menu cannot be shown; it appears once one is there\n",
        stderr);
  }
  icon_.setVisible(shown);
  report();
}

void StatusMenu::openPreferences() {
  auto opened = launcher_.open();
  if (!opened) {
    std::fprintf(stderr, "morvanta-status: cannot open the preferences with %s: %s\n",
                 settings_.hostProgram.c_str(), opened.error().message.c_str());
  }
}

void StatusMenu::hideStatusMenu() {
  using Store = com_KelTorn_PreferencesFile_VAKm;
  auto store = Store::preferenceFileForBrand(settings_.brand);
  auto prefs = store ? store->prefs() : nullptr;
  if (!prefs) {
    std::fprintf(stderr, "morvanta-status: cannot hide the status menu: %s\n",
                 store && store->readProblem() ? store->readProblem()->message.c_str()
                                               : "the preferences cannot be read");
    return;
  }
  prefs->setObject(NSNumber::numberWithBool(true), kHideStatusMenu);
  // The icon goes with the reload of the saved file, as for any other program's change. A save
  // that fails leaves the file, and so the icon, as they were.
  store->save([this, store](const SaveResult& result) {
    if (!result) {
      std::fprintf(stderr, "morvanta-status: the status menu stays: %s\n",
                   result.error().error.message.c_str());
      follow(store->prefs());
    }
  });
}

QJsonObject StatusMenu::state() const {
  QJsonArray entries;
  for (const QAction* action : menu_.actions()) {
    if (!action->isSeparator()) {
      entries.append(action->text());
    }
  }
  return QJsonObject{
      {"icon", icon_.isVisible() ? "shown" : "hidden"},
      {"statusArea", QSystemTrayIcon::isSystemTrayAvailable()},
      {kHideStatusMenu, hideStatusMenu_ ? QJsonValue(*hideStatusMenu_) : QJsonValue()},
      {"menu", entries},
      {"preferencesOpen", launcher_.running()},
  };
}

void StatusMenu::report() {
  if (!settings_.dump) {
    return;
  }
  QJsonObject now = state();
  if (lastReported_ == now) {
    return;
  }
  lastReported_ = now;
  QByteArray line = QJsonDocument(now).toJson(QJsonDocument::Compact) + '\n';
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
  std::fflush(stdout);
}
