#include "vevuzezu/message/add_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "vevuzezu/buffer/file_io.hpp"
#include "vevuzezu/message/uuid.hpp"

namespace vevuzezu {
namespace {

// The last element of a path: "a/b/c.txt" gives "c.txt", "a/b/" gives "b".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads exactly `size` bytes, the size the file system reported. A file that turns out
// longer or shorter changed since it was measured; taking it anyway would put more in the
// message than the budget allowed (or a `size` that lies), so it fails instead. Reading
// at most size + 1 bytes also keeps endless sources such as devices from hanging here.
Result<std::string> readMeasured(const std::string& path, uint64_t size) {
  // Non-blocking, so that a named pipe without a writer cannot hold the caller forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fsError("open", path, errno);
  std::string data(size + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      int err = errno;
      ::close(fd);
      return fsError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != size) return Error("cannot add file, file changed while reading");
  data.resize(got);
  return data;
}

}  // namespace

Status AddFile(UserMessage& msg, const std::string& filename, int64_t maxMessageSize) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return fsError("stat", filename, errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (maxMessageSize < 0 || size > static_cast<uint64_t>(maxMessageSize)) {
    return Error("cannot add file, file bigger than message size");
  }

  // Sizes come from a message that may have been received; add them without wrapping.
  const uint64_t budget = static_cast<uint64_t>(maxMessageSize);
  uint64_t total = size;
  for (const File& f : msg.files()) {
    if (f.size() > budget - total) {
      return Error("cannot add file, too many files, max message size exceeded");
    }
    total += f.size();
  }

  auto data = readMeasured(filename, size);
  if (!data) return std::move(data).error();

  File* file = msg.add_files();
  file->set_filename(baseName(filename));
  file->set_size(size);
  file->set_data(std::move(*data));

  ConversationStatus* status = msg.mutable_status();
  status->Clear();
  status->set_uuid(newUuidV4());
  return {};
}

}  // namespace vevuzezu
