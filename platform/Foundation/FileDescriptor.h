#pragma once

namespace kt {

// Owns one file descriptor and closes it when it goes. Move-only; `take()` gives ownership up.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.take()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool isValid() const { return fd_ >= 0; }
  explicit operator bool() const { return isValid(); }

  int take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (a failed close is logged, never thrown) and holds `fd` instead.
  void reset(int fd = -1);
  // A new descriptor for the same open file, always close-on-exec.
  FileDescriptor duplicate() const;

 private:
  int fd_ = -1;
};

}  // namespace kt
