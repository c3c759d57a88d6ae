#include "DisplayProbe.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include <xcb/xcb.h>

#include <QDir>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>

#include "Foundation/FileDescriptor.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string lowered(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The platforms to try, in order, each without its ":option" part, and whether the user chose
// them (QT_QPA_PLATFORM) or we may pick the one that works.
struct Platforms {
  std::vector<std::string> names;
  bool chosenByUser = false;
};

Platforms platformsToTry() {
  Platforms platforms;
  std::string chosen = environment("QT_QPA_PLATFORM");
  if (!chosen.empty()) {
    platforms.chosenByUser = true;
  } else {
    // Qt's own first choice: Wayland in a Wayland session, but for GNOME, where it takes X11.
    // Where that display is missing (a Wayland session without Xwayland), the other is tried.
    const bool gnome = lowered(environment("XDG_CURRENT_DESKTOP")).find("gnome") != std::string::npos ||
                       lowered(environment("XDG_SESSION_DESKTOP")).find("gnome") != std::string::npos;
    chosen = environment("XDG_SESSION_TYPE") == "wayland" && !gnome ? "wayland;xcb" : "xcb;wayland";
  }
  std::size_t at = 0;
  while (at <= chosen.size()) {
    std::size_t end = chosen.find(';', at);
    if (end == std::string::npos) {
      end = chosen.size();
    }
    std::string name = chosen.substr(at, end - at);
    name = name.substr(0, name.find(':'));
    if (!name.empty()) {
      platforms.names.push_back(name);
    }
    at = end + 1;
  }
  return platforms;
}

// Whether Qt has a plugin for the platform, where Qt looks for one: the folders of
// QT_QPA_PLATFORM_PLUGIN_PATH, else "platforms" under QT_PLUGIN_PATH's folders and Qt's own.
bool qtHasPlatformPlugin(const std::string& platform) {
  QStringList folders;
  if (const QString only = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !only.isEmpty()) {
    folders = only.split(':', Qt::SkipEmptyParts);
  } else {
    for (const QString& folder : qEnvironmentVariable("QT_PLUGIN_PATH").split(':', Qt::SkipEmptyParts)) {
      folders << folder + "/platforms";
    }
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
  }
  const QString prefix = "libq" + QString::fromStdString(platform);
  for (const QString& folder : folders) {
    for (const QString& file : QDir(folder).entryList({prefix + "*.so"}, QDir::Files)) {
      if (!file.isEmpty()) {
        return true;
      }
    }
  }
  return false;
}

std::string missingPlugin(const std::string& platform) {
  if (platform.rfind("wayland", 0) == 0) {
    return "Qt's Wayland platform is not installed (the package qt6-wayland holds it)";
  }
  return "Qt's " + platform + " platform is not installed (the package qt6-qpa-plugins holds it)";
}

std::string xcbError(int error) {
  switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "is no display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "cannot be reached: out of memory";
    default:
      return "does not answer or refuses the connection";
  }
}

// The part of libxcb the probe uses. The library is loaded only when an X display is asked, so a
// host on another platform (offscreen, Wayland) neither maps it nor has it in the way of every
// symbol lookup of its start. It stays loaded: the connection outlives the probe, and Qt's X11
// plugin loads the same library anyway.
struct Xcb {
  decltype(&xcb_connect) connect = nullptr;
  decltype(&xcb_connection_has_error) connectionHasError = nullptr;
  decltype(&xcb_disconnect) disconnect = nullptr;
};

// libxcb, or why it cannot be used.
std::variant<Xcb, std::string> loadXcb() {
  void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    return std::string("libxcb, which Qt's X11 platform needs, does not load: ") +
           (reason ? reason : "unknown error");
  }
  Xcb xcb;
  xcb.connect = reinterpret_cast<decltype(xcb.connect)>(::dlsym(library, "xcb_connect"));
  xcb.connectionHasError =
      reinterpret_cast<decltype(xcb.connectionHasError)>(::dlsym(library, "xcb_connection_has_error"));
  xcb.disconnect = reinterpret_cast<decltype(xcb.disconnect)>(::dlsym(library, "xcb_disconnect"));
  if (!xcb.connect || !xcb.connectionHasError || !xcb.disconnect) {
    return std::string("libxcb.so.1 lacks the connection functions");
  }
  return xcb;
}

// The open connection to the X display, or why there is none.
std::variant<std::shared_ptr<void>, std::string> connectToX11(std::chrono::milliseconds patience) {
  const std::string display = environment("DISPLAY");
  if (display.empty()) {
    return "DISPLAY is not set";
  }
  const auto loaded = loadXcb();
  if (const auto* reason = std::get_if<std::string>(&loaded)) {
    return *reason;
  }
  const Xcb xcb = std::get<Xcb>(loaded);
  // xcb_connect blocks until the server answers, which one that accepts and stays silent never
  // does; the connection is made on a thread that may be left behind, never joined.
  using Connection = std::shared_ptr<xcb_connection_t>;
  std::packaged_task<Connection()> connect(
      [display, xcb] { return Connection(xcb.connect(display.c_str(), nullptr), xcb.disconnect); });
  std::future<Connection> answer = connect.get_future();
  std::thread(std::move(connect)).detach();
  if (answer.wait_for(patience) != std::future_status::ready) {
    return "the X display \"" + display + "\" does not answer";
  }
  Connection connection = answer.get();
  if (const int error = xcb.connectionHasError(connection.get())) {
    return "the X display \"" + display + "\" " + xcbError(error);
  }
  return connection;
}

std::optional<std::string> problemWithWayland() {
  std::string name = environment("WAYLAND_DISPLAY");
  if (name.empty()) {
    name = "wayland-0";
  }
  std::string path = name;
  if (name.front() != '/') {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      return "XDG_RUNTIME_DIR is not set, so the Wayland display \"" + name + "\" cannot be found";
    }
    path = runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return "the Wayland display's path is too long: " + path;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  kt::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return std::nullopt;
  }
  const int error = errno;
  return "the Wayland display " + path + " cannot be reached: " + std::strerror(error);
}

}  // namespace

DisplayProbe DisplayProbe::ask(std::chrono::milliseconds patience) {
  DisplayProbe probe;
  std::string problems;
  const Platforms platforms = platformsToTry();
  for (const std::string& platform : platforms.names) {
    const bool known = platform == "xcb" || platform.rfind("wayland", 0) == 0;
    std::optional<std::string> problem;
    if (known && !qtHasPlatformPlugin(platform)) {
      problem = missingPlugin(platform);
    } else if (platform == "xcb") {
      auto connected = connectToX11(patience);
      if (auto* connection = std::get_if<std::shared_ptr<void>>(&connected)) {
        probe.connection_ = std::move(*connection);
      } else {
        problem = std::get<std::string>(connected);
      }
    } else if (platform.rfind("wayland", 0) == 0) {
      problem = problemWithWayland();
    }
    if (!problem) {
      // Qt takes its own first choice; another one that works has to be named for it.
      if (!platforms.chosenByUser && platform != platforms.names.front()) {
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
      }
      return probe;
    }
    problems += (problems.empty() ? "" : "; ") + *problem;
  }
  if (!problems.empty()) {
    probe.problem_ = problems;
  }
  return probe;
}
