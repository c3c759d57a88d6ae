// A process that saves the preferences over and over is killed with SIGKILL at random moments.
// After each kill the file at the path must read as one whole save, the last one reported done or
// the one in flight, and the next process must bind to that file, not to a temporary file a kill
// left behind. A kill leaves a temporary file only where it fell between the moment the file got
// its name and its rename onto the path, as the saver reports them. Where the filesystem makes
// nameless temporary files, that span is a few system calls after the whole save is written, so
// such a leftover holds the save in flight, whole.
//
// The moments come from a seeded generator; the seed is printed with every failure and can be
// given back through KT_CRASH_SEED to replay a run. KT_CRASH_KILLS overrides the number of kills.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/FileDescriptor.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/PropertyListReader.h"
#include "SaverContents.h"
#include "test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kt::robustness::kSequenceKey;
using kt::robustness::savedContents;

const std::string kBrand = "Crash";

// One run of the crash saver, its output on a pipe, its errors in a file.
class Saver {
 public:
  explicit Saver(const std::string& errorLog) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    out_.reset(fds[0]);
    kt::FileDescriptor writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::string program = KT_CRASH_SAVER, brand = kBrand;
    char* argv[] = {program.data(), brand.data(), nullptr};
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    }
  }
  ~Saver() { killAndReap(); }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // The next whole line, or none when the saver closed its end or the deadline passed.
  std::optional<std::string> nextLine(Clock::time_point deadline) {
    for (;;) {
      if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) {
        return std::nullopt;
      }
      pollfd p{out_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left) + 1);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // SIGKILL, then the wait status; once gone, the lines it wrote can all be read.
  int killAndReap() {
    if (pid_ <= 0) {
      return status_;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }

  // Every line left in the pipe, up to the end the saver's death made.
  std::vector<std::string> remainingLines() {
    std::vector<std::string> lines;
    while (auto line = nextLine(Clock::now() + kt::test::hangGuard())) {
      lines.push_back(*line);
    }
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  kt::FileDescriptor out_;
  std::string buffered_;
};

std::optional<std::int64_t> numberAfter(const std::string& line, const std::string& word) {
  if (!line.starts_with(word + " ")) {
    return std::nullopt;
  }
  return std::stoll(line.substr(word.size() + 1));
}

std::int64_t sequenceOf(const PlistDictionary& contents) {
  auto found = contents.find(kSequenceKey);
  const PlistInteger* number = found == contents.end() ? nullptr : found->second.get<PlistInteger>();
  return number ? number->asSigned() : -1;
}

std::uint64_t chosenSeed() {
  if (const char* given = std::getenv("KT_CRASH_SEED")) {
    return std::strtoull(given, nullptr, 10);
  }
  return std::random_device{}();
}

int chosenKills() {
  if (const char* given = std::getenv("KT_CRASH_KILLS")) {
    return std::max(1, std::atoi(given));
  }
  // A few hundred; fewer under sanitizers, where each run of the saver is far slower.
  return kt::test::underSanitizer() ? 30 : 300;
}

// What a killed saver said: the saves it reported done, and the temporary file it had named
// and not yet renamed onto the path when it died, if any.
struct LastWords {
  std::vector<std::int64_t> saved;
  std::optional<std::string> naming;
  bool created = false;  // some save made a named temporary file rather than a nameless one

  // Takes one line; false for a line the saver should not have said.
  bool take(const std::string& line) {
    if (auto number = numberAfter(line, "saved")) {
      saved.push_back(*number);
    } else if (line.starts_with("linking ")) {
      naming = line.substr(std::strlen("linking "));
    } else if (line.starts_with("creating ")) {
      naming = line.substr(std::strlen("creating "));
      created = true;
    } else if (line == "renamed") {
      naming.reset();
    } else {
      return false;
    }
    return true;
  }
};

TEST(CrashKill, EveryKillLeavesOneWholeSaveThatTheNextProcessBindsTo) {
  const std::uint64_t seed = chosenSeed();
  const int kills = chosenKills();
  SCOPED_TRACE("KT_CRASH_SEED=" + std::to_string(seed) + " KT_CRASH_KILLS=" + std::to_string(kills));
  std::mt19937_64 random(seed);

  kt::test::ScopedTempHome home;
  kt::test::TempDir logs;
  const std::string errorLog = logs / "saver.err";
  const std::string folder = home.home() + "/Library/Preferences";
  const std::string path = home.preferencesPath(kBrand);
  const std::string temporaryPrefix =
      std::string(1, '.') + std::filesystem::path(path).filename().string() + ".kt-";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(NSMutableDictionary(savedContents(0)).writeToFile(path, true));
  // Where the folder makes no nameless files, every save's temporary file has a name from its
  // creation on, and any kill during a save may leave it.
  const bool nameless = kt::test::takesNamelessFiles(folder);

  std::int64_t onDisk = 0;
  // How long a small and a large save take together, measured on the first run; kills fall
  // anywhere in the first two such pairs after binding.
  std::chrono::microseconds pair{0};
  int inFlightSeen = 0, withoutSave = 0, whileNamed = 0;
  std::vector<std::string> stale;  // the temporary files earlier kills left, by name, not yet removed
  std::size_t removed = 0;

  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", the file held save " + std::to_string(onDisk));
    Saver saver(errorLog);
    auto deadline = Clock::now() + kt::test::hangGuard();
    auto bound = saver.nextLine(deadline);
    ASSERT_TRUE(bound) << "the saver did not bind: " << kt::test::readFile(errorLog);
    // A stale temporary file beside it must not be what the store read.
    ASSERT_EQ(numberAfter(*bound, "bound"), onDisk) << *bound;
    auto boundAt = Clock::now();

    LastWords words;
    if (pair.count() == 0) {
      while (words.saved.empty() || words.saved.back() < onDisk + 4) {
        auto line = saver.nextLine(deadline);
        ASSERT_TRUE(line) << "no fourth save: " << kt::test::readFile(errorLog);
        ASSERT_TRUE(words.take(*line)) << *line;
      }
      pair = std::max(std::chrono::microseconds(1),
                      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - boundAt) / 2);
    } else {
      // The random moment is the point of the test, so this one wait is a sleep.
      std::this_thread::sleep_for(std::uniform_int_distribution<std::int64_t>(0, 2 * pair.count())(random) *
                                  std::chrono::microseconds(1));
    }
    int status = saver.killAndReap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saver ended by itself: " << kt::test::readFile(errorLog);
    for (auto& line : saver.remainingLines()) {
      ASSERT_TRUE(words.take(line)) << "the saver failed: " << line;
    }
    ASSERT_FALSE(nameless && words.created)
        << "a save named its temporary file where a nameless one could be had";

    std::int64_t reported = onDisk;
    for (std::int64_t saved : words.saved) {
      ASSERT_EQ(saved, reported + 1) << "out of order";
      reported = saved;
    }
    withoutSave += reported == onDisk;

    auto contents = PropertyListReader::readDictionaryFile(path);
    ASSERT_TRUE(contents) << contents.error().message;
    std::int64_t found = sequenceOf(contents->dictionary);
    ASSERT_TRUE(found == reported || found == reported + 1)
        << "the file holds save " << found << " after save " << reported << " was reported";
    ASSERT_EQ(contents->dictionary, savedContents(found)) << "save " << found << " is not whole";
    inFlightSeen += found == reported + 1;
    onDisk = found;

    // Each kill adds at most one temporary file, and only the one it caught between its naming
    // and its rename. The next saver's first save removes it, its writer being gone.
    whileNamed += words.naming.has_value();
    std::vector<std::string> left;
    std::vector<std::string> stillThere;
    for (const auto& name : kt::test::listFolder(folder)) {
      if (!name.starts_with(temporaryPrefix)) {
        ASSERT_EQ(folder + "/" + name, path) << "an unexpected file in the preferences folder";
      } else if (std::find(stale.begin(), stale.end(), name) == stale.end()) {
        left.push_back(name);
      } else {
        stillThere.push_back(name);
      }
    }
    if (!words.saved.empty()) {
      ASSERT_TRUE(stillThere.empty())
          << "a save left " << stillThere.front() << ", a killed writer's file, behind";
    }
    removed += stale.size() - stillThere.size();
    stale = stillThere;
    ASSERT_LE(left.size(), 1u) << "one kill left several temporary files";
    if (!left.empty()) {
      ASSERT_TRUE(words.naming && *words.naming == folder + "/" + left[0])
          << left[0] << " was left by a kill outside the moments between naming it and its rename"
          << (words.naming ? " (the saver was naming " + *words.naming + ")" : "");
      if (nameless) {
        // Named only once written and flushed: the save in flight, whole, that never reached the path.
        auto leftover = PropertyListReader::readDictionaryFile(folder + "/" + left[0]);
        ASSERT_TRUE(leftover) << left[0] << " is not a whole save: " << leftover.error().message;
        EXPECT_EQ(sequenceOf(leftover->dictionary), onDisk + 1);
        EXPECT_EQ(leftover->dictionary, savedContents(onDisk + 1)) << left[0] << " is not a whole save";
      }
      stale.push_back(left[0]);
    }
  }

  std::printf(
      "%d kills: %d before any save completed, %d found the save in flight on disk, %d fell while a "
      "temporary file was named (%s), %zu of their temporary files removed by a later save, %zu left\n",
      kills, withoutSave, inFlightSeen, whileNamed,
      nameless ? "from its link to its rename" : "all of a save", removed, stale.size());
  // Kills that all fall before the first save would prove nothing.
  EXPECT_LT(withoutSave, kills / 2 + 1) << "the kills came too early to test a save";
}

}  // namespace
