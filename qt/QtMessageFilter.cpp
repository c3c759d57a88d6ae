/*
 * Puts a filter in front of the message handler Qt had, which is kept in qtHandler and receives
 * whatever the filter does not drop.
 */
#include "QtMessageFilter.h"

#include <QLatin1String>
#include <QString>
#include <QtGlobal>

namespace {

QtMessageHandler qtHandler = nullptr;
bool onOffscreenPlatform = false;

void filterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg) {
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) {
      return;
    }
    // A laid-out window's size limits change as it is shown; offscreen they mean nothing.
    if (onOffscreenPlatform &&
        message == QLatin1String("This plugin does not support propagateSizeHints()")) {
      return;
    }
  }
  qtHandler(type, context, message);
}

}  // namespace

void installQtMessageFilter(bool offscreenPlatform) {
  onOffscreenPlatform = offscreenPlatform;
  // A repeated call only updates the platform flag: installing again would save the filter as its
  // own predecessor, and it would call itself endlessly.
  if (!qtHandler) {
    qtHandler = qInstallMessageHandler(filterQtMessages);
  }
}
