/*
 * Starts a child with posix_spawn, sends its output to files in a temporary folder, and tracks it
 * until it is reaped. The constructor sets the process id, and running() polls for the exit status
 * and stores it; signal(), wait() and the destructor rely on these two to decide whether there is
 * still a child to act on. The optional pipe is separate from the output files and is read by
 * readLine().
 */
#include "host_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kt::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     std::optional<int> pipeTo) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) {
      // Splits at the first equals sign, so A=b=c gives the key A and the value b=c.
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : env) {
    merged[key] = value;
  }
  std::vector<std::string> envStrings, argStrings = argv;
  for (const auto& [key, value] : merged) {
    envStrings.push_back(key + "=" + value);
  }
  // These arrays point into envStrings and argStrings, so both must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  for (auto& s : argStrings) {
    args.push_back(s.data());
  }
  args.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (pipeTo && ::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (pipeTo) {
    // dup2 clears close-on-exec on the copy only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], *pipeTo);
  }
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end even when the spawn failed; while it stayed open, readLine()
  // could not see end of file after the child closed its copy.
  if (pipeTo) {
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  if (rc != 0) {
    pid_ = 0;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pipe_ >= 0) {
    ::close(pipe_);
  }
}

bool BackgroundProcess::running() {
  // A child can be reaped only once, so a stored status ends the polling. Until then an ended
  // child keeps its process id, which is why signal() cannot hit an unrelated process.
  if (pid_ == 0 || status_) {
    return false;
  }
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
  }
  return !status_;
}

void BackgroundProcess::signal(int signalNumber) const {
  if (pid_ != 0 && !status_) {
    ::kill(pid_, signalNumber);
  }
}

std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (pipe_ >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pipe_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char ch;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for the next
    // call. An unfinished line is dropped on timeout or end of file.
    if (::read(pipe_, &ch, 1) != 1) {
      return std::nullopt;
    }
    if (ch == '\n') {
      return line;
    }
    line += ch;
  }
  return std::nullopt;
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Storing the status here keeps the destructor from waiting again, and lets the code below
      // report SIGKILL as termSignal alongside timedOut.
      status_ = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (status_ && WIFEXITED(*status_)) {
    result.exitCode = WEXITSTATUS(*status_);
  } else if (status_ && WIFSIGNALED(*status_)) {
    result.termSignal = WTERMSIG(*status_);
  }
  result.out = readFile(io_ / "out");
  result.err = readFile(io_ / "err");
  return result;
}

}  // namespace kt::test
