// The host's cold start to its first rendered frame on Qt's offscreen platform, and its peak
// memory, against a bare Qt program of ours (bare_qt_ui) that loads the same Designer form (the
// sample bundle's PrefPane.ui) and shows it. Both render their window into a PNG file once the
// event loop has turned (the host's --screenshot) and leave. The first frame is timed from the
// start to the close of that file (seen through inotify on its folder). The time to exit and the
// program's ru_maxrss are shown too, both taken by measured_start, a small parent that keeps the
// benchmark program's own size out of the figure. Each figure is the median of 40 starts after
// one that warms the page cache; the three programs start in turns. paired_ratio is the median of
// the quotients of the starts of one round, the steadier figure where the machine is busy.
//
// Exit comes a good while after the frame for any process that has watched a file with inotify:
// the kernel lets go of the watches at exit only after a grace period.
//
// A third row shows the bare program with QUiLoader as it comes, loading every Designer plugin on
// the machine, which neither the host nor the baseline does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Foundation/FileDescriptor.h"
#include "MonotonicClock.h"
#include "ScratchHome.h"

extern char** environ;

namespace {

// Enough that the medians of a loaded machine settle to within a percent or two: the host is
// held to 1.05 times the bare program.
constexpr int kRuns = 40;
// How long one start may take before it counts as hung: never a target.
constexpr int kHangGuardMs = 60'000;
constexpr const char* kFrameName = "frame.png";

struct Start {
  std::int64_t toFrame = 0;
  std::int64_t toExit = 0;
  long peakRssKb = 0;
};

// The environment of the benchmark program with `settings` ("NAME=value") in place of its own.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> environment = settings;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('=') + 1);
    const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& setting) {
      return setting.rfind(name, 0) == 0;
    });
    if (!replaced) {
      environment.push_back(variable);
    }
  }
  return environment;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Whether the events read from an inotify instance on the frame's folder include the frame's
// close after writing. Waits at most until the deadline.
bool frameClosed(int frames, std::int64_t deadline) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const std::int64_t left = deadline - monotonicNanos();
    pollfd ready{frames, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left / 1'000'000 + 1)) != 1) {
      return false;
    }
    const ssize_t got = ::read(frames, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name) == kFrameName) {
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// The whole of what a descriptor gives until its end; none when the deadline passes first.
std::optional<std::string> readToEnd(int fd, std::int64_t deadline) {
  std::string text;
  char chunk[256];
  for (;;) {
    const std::int64_t left = deadline - monotonicNanos();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left / 1'000'000 + 1)) != 1) {
      return std::nullopt;
    }
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// One start through measured_start, the program's output dropped and its standard error kept in
// errorPath; none when it could not be started, wrote no frame or did not exit with 0. frames:
// inotify on the frame's folder.
std::optional<Start> startOnce(const std::vector<std::string>& program, std::vector<std::string> environment,
                               const std::string& errorPath, int frames) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  kt::FileDescriptor reportRead(report[0]);
  kt::FileDescriptor reportWrite(report[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, reportWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argv{KT_MEASURED_START};
  argv.insert(argv.end(), program.begin(), program.end());
  auto arguments = pointersTo(argv);
  auto variables = pointersTo(environment);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  reportWrite.reset();
  if (spawned != 0) {
    return std::nullopt;
  }
  const std::int64_t deadline = monotonicNanos() + std::int64_t{kHangGuardMs} * 1'000'000;
  const bool framed = frameClosed(frames, deadline);
  const std::int64_t framedAt = monotonicNanos();
  auto line = framed ? readToEnd(reportRead.get(), deadline) : std::nullopt;
  if (!line) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  const bool reaped = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  long long startedAt = 0;
  long long exitedAt = 0;
  long peakRssKb = 0;
  int exitStatus = -1;
  if (!line || !reaped ||
      std::sscanf(line->c_str(), "%lld %lld %ld %d", &startedAt, &exitedAt, &peakRssKb, &exitStatus) != 4 ||
      exitStatus != 0) {
    return std::nullopt;
  }
  return Start{framedAt - startedAt, exitedAt - startedAt, peakRssKb};
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The programs compared, in the order of the rows.
enum Program { kBareQt, kHost, kBareQtWithPlugins, kPrograms };

// Every program's starts, or what failed.
struct Series {
  std::vector<Start> starts;
  std::string failure;
};

// Starts each program kRuns times, in turns (bare, host, bare with plugins, bare, ...) so that a
// machine whose load drifts weighs on each alike. Made once, by the first of the rows that runs.
const std::vector<Series>& interleavedStarts() {
  static const std::vector<Series> measured = [] {
    std::vector<Series> series(kPrograms);
    auto failAll = [&](const std::string& why) {
      for (Series& each : series) {
        each.failure = why;
      }
      return series;
    };
    auto home = ScratchHome::create();
    if (!home) {
      return failAll(home.error().message);
    }
    const std::string root = *home / "root";
    const std::string runtime = *home / "runtime";
    const std::string frameFolder = *home / "frames";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(frameFolder.c_str(), 0755);
    kt::FileDescriptor frames(::inotify_init1(IN_CLOEXEC));
    if (!frames || ::inotify_add_watch(frames.get(), frameFolder.c_str(), IN_CLOSE_WRITE) < 0) {
      return failAll("cannot watch the frame's folder");
    }
    // The host binds the pane's store under HOME and must never reach a real authorization.
    const auto environment =
        environmentWith({"HOME=" + home->path(), "KT_SYSTEM_ROOT=" + root, "KT_AUTHORIZATION=deny",
                         "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime});
    const std::string frame = frameFolder + "/" + kFrameName;
    const std::string form = std::string(KT_PANE_BUNDLE) + "/Contents/Resources/PrefPane.ui";
    const std::vector<std::string> argvs[kPrograms] = {
        {KT_BARE_QT_UI, "--screenshot", frame, form},
        {KT_PREFPANE_HOST, "--offscreen", "--screenshot", frame, KT_PANE_BUNDLE},
        {KT_BARE_QT_UI, "--designer-plugins", "--screenshot", frame, form},
    };
    const std::string errorPath = *home / "stderr.txt";
    for (int run = 0; run <= kRuns; ++run) {
      for (int program = 0; program < kPrograms; ++program) {
        auto started = startOnce(argvs[program], environment, errorPath, frames.get());
        if (!started) {
          std::ifstream error(errorPath);
          std::stringstream text;
          text << argvs[program][0] << " failed: " << error.rdbuf();
          return failAll(text.str());
        }
        if (run > 0) {  // the first round warms the page cache
          series[program].starts.push_back(*started);
        }
      }
    }
    return series;
  }();
  return measured;
}

void coldStart(benchmark::State& state, Program program) {
  const Series& series = interleavedStarts()[program];
  std::vector<std::int64_t> toFrame;
  std::vector<std::int64_t> toExit;
  std::vector<long> peaks;
  for (const Start& start : series.starts) {
    toFrame.push_back(start.toFrame);
    toExit.push_back(start.toExit);
    peaks.push_back(start.peakRssKb);
  }
  for (auto _ : state) {
    if (!series.failure.empty()) {
      state.SkipWithError(series.failure.c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(median(toFrame)) / 1e9);
  }
  // Each start over the bare program's start of the same round: load that drifts between rounds
  // weighs on both sides of each quotient alike, so this settles where the ratio of the two
  // medians still wanders on a busy machine.
  const Series& bare = interleavedStarts()[kBareQt];
  std::vector<double> paired;
  for (std::size_t round = 0; round < series.starts.size() && round < bare.starts.size(); ++round) {
    paired.push_back(static_cast<double>(series.starts[round].toFrame) /
                     static_cast<double>(bare.starts[round].toFrame));
  }
  if (!paired.empty()) {
    state.counters["paired_ratio"] = median(paired);
  }
  state.counters["to_exit_ms"] = static_cast<double>(median(toExit)) / 1e6;
  state.counters["peak_rss_MiB"] = static_cast<double>(median(peaks)) / 1024.0;
  state.counters["starts"] = static_cast<double>(toFrame.size());
}

// The bare program first: the ratio columns compare with it (RatioReporter).
BENCHMARK_CAPTURE(coldStart, bare_qt, kBareQt)
    ->Name("ColdStart/bare_qt")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(coldStart, host, kHost)
    ->Name("ColdStart/host")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(coldStart, plugins, kBareQtWithPlugins)
    ->Name("ColdStart/bare_qt+designer_plugins")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
