/*
 * Cuts a buffer into numbered packets by writing all the headers first and then appending each
 * packet's slice.
 */
#include "vevuzezu/buffer/buffer_split.hpp"

namespace vevuzezu {

Result<std::vector<std::string>> BufferSplit(std::string_view buffer, uint8_t parts) {
  // Zero parts has no stride; there is nothing sensible to return.
  if (parts == 0) return Error("cannot split a buffer into 0 parts");
  const auto len = static_cast<int64_t>(buffer.size());
  if (len < parts) {
    return Error("too many parts(" + std::to_string(parts) + ") for buffer len(" +
                 std::to_string(len) + ")");
  }

  std::vector<std::string> packets(parts);
  packets[0].push_back('\0');
  packets[0].push_back(static_cast<char>(parts));
  for (int k = 1; k < parts; ++k) packets[k].push_back(static_cast<char>(k));

  // Adding 1 makes parts * stride exceed len, so no byte is left over: 10 bytes in 3 parts have
  // stride 4 and shares of 4, 4 and 2.
  const int64_t stride = len / parts + 1;
  for (int64_t k = 0; k < parts && k * stride < len; ++k) {
    const int64_t begin = k * stride;
    const int64_t end = min(begin + stride, len);
    packets[k].append(buffer.substr(begin, end - begin));
  }
  return packets;
}

}  // namespace vevuzezu
