/*
 * Finds the view's first picture, then passes it as the fallback to the icon theme lookup, which
 * runs only when the bundle has an identifier.
 */
#include "PaneIcon.h"

#include <QCoreApplication>
#include <QDir>

#include "AppKit/NSImageView.h"
#include "AppKit/NSView.h"
#include "Foundation/NSBundle.h"

namespace {

void searchTheHostsOwnPrefix() {
  const QString icons = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/icons");
  QStringList paths = QIcon::themeSearchPaths();
  // With the program in /opt/x/bin this adds /opt/x/share/icons, once however often of() runs,
  // after the paths already searched.
  if (!paths.contains(icons)) {
    QIcon::setThemeSearchPaths(paths << icons);
  }
}

}  // namespace

QIcon PaneIcon::of(const NSBundle* bundle, const NSView* view) {
  QIcon picture;
  if (view) {
    for (const auto& control : view->subviews()) {
      auto* image = dynamic_cast<const NSImageView*>(control.get());
      // Image views without a path are passed over.
      if (image && image->imagePath()) {
        picture = QIcon(QString::fromStdString(*image->imagePath()));
        break;
      }
    }
  }
  auto identifier = bundle ? bundle->stringForInfoDictionaryKey("CFBundleIdentifier") : std::nullopt;
  if (!identifier || identifier->empty()) {
    return picture;
  }
  searchTheHostsOwnPrefix();
  return QIcon::fromTheme(QString::fromStdString(*identifier), picture);
}
