// A stand-in for the product's editor application, so the pane's "Open Editor" button has
// something to start. It notes how it was started and leaves:
//   pid=<pid> sid=<session> stdin=<file> stdout=<file> stderr=<file> fds=<open descriptors>
// The line is appended to the file named by the first argument, else by KT_EDITOR_LOG; with
// neither it goes to standard output.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

std::string targetOf(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[4096];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string("closed") : std::string(buffer, static_cast<std::size_t>(n));
}

// The descriptors this process was started with.
std::string openDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
        fds.push_back(std::atoi(entry->d_name));
      }
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  std::string list;
  for (int fd : fds) {
    if (!list.empty()) {
      list += ',';
    }
    list += std::to_string(fd);
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line = "pid=" + std::to_string(::getpid()) + " sid=" + std::to_string(::getsid(0)) +
                     " stdin=" + targetOf(0) + " stdout=" + targetOf(1) + " stderr=" + targetOf(2) +
                     " fds=" + openDescriptors() + "\n";
  const char* log = argc > 1 ? argv[1] : std::getenv("KT_EDITOR_LOG");
  std::FILE* out = log ? std::fopen(log, "a") : stdout;
  if (!out) {
    return 1;
  }
  std::fputs(line.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
