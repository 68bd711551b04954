#pragma once
// The settings of waiting: how many long polls may wait at once, and how long a stopping
// server lets requests under way finish.
//
//   maxlongpolls  long polls waiting at once; one more is answered at once with its
//                 empty answer            (default 0: nine tenths of the default cap on
//                                          connections, itself sized from the file limit)
//   maxlongpollbytes  octets all waiting long polls may hold together (what each keeps
//                 of its request: reply key, lookup keys, identifier); one that would
//                 pass it is answered at once like one beyond maxlongpolls
//                                         (default 268435456, 256 MiB; 0: no bound)
//   draintime     seconds requests under way may take to finish once SIGTERM or SIGINT
//                 came                    (default 10, at most a day)
//
// A value that is missing, not an integer, or out of range gives the default.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kMaxLongPollsKey = "maxlongpolls";
inline constexpr std::string_view kMaxLongPollBytesKey = "maxlongpollbytes";
inline constexpr std::string_view kDrainTimeKey = "draintime";

std::size_t readMaxLongPolls(const Config& config);
std::size_t readMaxLongPollBytes(const Config& config);
std::chrono::seconds readDrainTime(const Config& config);

}  // namespace kestosrv::config
