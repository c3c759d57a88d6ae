#include "AtomicFileWriter.h"
// FIXME: placeholder until the atomic writer lands.
int FileSystemCalls::openTemporary(const char*, int, mode_t) { return -1; }
ssize_t FileSystemCalls::write(int, const void*, size_t) { return -1; }
int FileSystemCalls::fsync(int) { return -1; }
int FileSystemCalls::fchmod(int, mode_t) { return -1; }
int FileSystemCalls::close(int) { return -1; }
int FileSystemCalls::rename(const char*, const char*) { return -1; }
int FileSystemCalls::openDirectory(const char*) { return -1; }
int FileSystemCalls::fsyncDirectory(int) { return -1; }
int FileSystemCalls::unlink(const char*) { return -1; }
FileSystemCalls& FileSystemCalls::real() { static FileSystemCalls c; return c; }
namespace AtomicFileWriter {
kt::Result<FileIdentity> write(const std::string& p, std::string_view c) { return write(p, c, FileSystemCalls::real()); }
kt::Result<FileIdentity> write(const std::string&, std::string_view, FileSystemCalls&) { return kt::failure("not yet"); }
FileSystemCalls* setDefaultCallsForTesting(FileSystemCalls* c) { return c; }
}
