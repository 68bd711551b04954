/*
 * Reads and writes whole files through POSIX descriptors, turning a failed system call into an
 * fsError text. Both directions loop, because one read or write may move fewer bytes than asked,
 * and retry when a signal interrupts the call. Fd closes descriptors on early returns.
 */
#include "vevuzezu/buffer/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vevuzezu {
namespace {

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then skips its close, so a caller that closes the number
  // itself does not close it twice.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Error fsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(text);
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // Try to create first, to know whether a failed write leaves our own new file behind.
  bool created = true;
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0 && errno == EEXIST) {
    created = false;
    // The file exists, so no mode is passed. Its old content is gone from here on, even if a later
    // write fails.
    raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (raw < 0) return fsError("open", path, errno);
  Fd fd(raw);

  // `err` is passed by value, so errno is read before close and unlink can change it.
  auto fail = [&](const char* op, int err) -> Status {
    ::close(fd.release());
    if (created) ::unlink(path.c_str());
    return fsError(op, path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because the destructor would drop the result.
  if (::close(fd.release()) != 0) {
    int err = errno;
    if (created) ::unlink(path.c_str());
    return fsError("close", path, err);
  }
  return {};
}

Result<std::string> readFile(const std::string& path, size_t maxSize) {
  const bool stdinput = path == "-";
  int raw = stdinput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fsError("open", path, errno);
  // Standard input is not ours to close, so the owner gets -1 and reading goes through `raw`.
  Fd fd(stdinput ? -1 : raw);

  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(raw, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsError("read", path, errno);
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds maxSize; a file of exactly maxSize bytes
    // passes.
    if (out.size() + static_cast<size_t>(n) > maxSize) {
      return Error("read " + path + ": larger than " + std::to_string(maxSize) + " bytes");
    }
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vevuzezu
