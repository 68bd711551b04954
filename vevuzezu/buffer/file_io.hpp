#pragma once
// Whole-file reads and writes with the file system's own error texts, in the form
// "<operation> <path>: <reason>" (for instance "open /x/card.gz: no such file or
// directory").

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// "<op> <path>: <strerror(err)>", the reason starting in lower case.
Error fsError(std::string_view op, std::string_view path, int err);

// Creates `path` with permission `mode` (less the process's umask) or truncates it if it
// exists (its permission then stays as it was), and writes `data`. A close failure is
// reported: it can be the first sign that the data did not reach the disk. If writing
// fails after the file was created here, the file is removed again, so that no
// half-written new file stays behind.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Reads the whole of `path` (a regular file, a pipe or standard input as "-"); fails if it
// holds more than `maxSize` bytes.
Result<std::string> readFile(const std::string& path, size_t maxSize);

}  // namespace vevuzezu
