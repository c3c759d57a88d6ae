#pragma once

// Keeps Qt's warnings that say nothing to the user of these programs off standard error, so the
// programs' own one-line messages stand alone: that XDG_RUNTIME_DIR is not set (under sudo, in
// CI, anywhere without a login session; Qt then uses a folder of its own), and, on the offscreen
// platform, that it cannot pass on a window's size limits. Everything else goes to Qt's handler.
// Call before the application object exists.
void installQtMessageFilter(bool offscreenPlatform);
