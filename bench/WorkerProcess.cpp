/*
 * Forks a worker joined to its parent by a message channel and follows it through a pidfd, which
 * poll can wait on with a time limit. A valid pidfd_ means the child is not yet reaped: start sets
 * it, finish reaps the child and resets it, and the destructor kills and reaps only while it is
 * set.
 */
#include "WorkerProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

kt::Result<WorkerProcess> WorkerProcess::start(const std::function<int(MessageChannel&)>& body) {
  auto line = MessageChannel::makePair();
  if (!line) {
    return kt::failure("socketpair: cannot make the line to a worker", errno);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return tl::unexpected(kt::Error::fromErrno("fork", errno));
  }
  if (pid == 0) {
    MessageChannel& ours = line->second;
    // The parent's end, closed so that the parent's leaving shows here as an end of the line.
    line->first = MessageChannel(kt::FileDescriptor());
    ::_exit(body(ours));
  }
  // Through syscall(2): glibc 2.36 declares pidfd_open without C linkage for C++.
  kt::FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Saved first, since kill and waitpid may overwrite errno.
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return tl::unexpected(kt::Error::fromErrno("pidfd_open", error));
  }
  return WorkerProcess(pid, std::move(pidfd), std::move(line->first));
}

WorkerProcess::~WorkerProcess() {
  if (pidfd_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int WorkerProcess::finish(std::chrono::milliseconds timeout) {
  if (!pidfd_) {
    return -1;
  }
  pollfd exited{pidfd_.get(), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&exited, 1, static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  // Zero means the time ran out, a negative result that poll failed; either way the kill lets the
  // waitpid below return.
  if (polled <= 0) {
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be given to another process, so the destructor must not signal it.
  pidfd_.reset();
  if (polled <= 0 || reaped != pid_ || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}
