#pragma once
// The settings of waiting: how many long polls may wait at once ("maxlongpolls"; 0: nine
// tenths of the default cap on connections, itself sized from the file limit), how many
// octets they may keep of their requests together ("maxlongpollbytes": reply key, lookup
// keys, identifier; 0: no bound), and how long a stopping server lets requests under way
// finish once SIGTERM or SIGINT came ("draintime"). A long poll beyond either bound is
// answered at once with its empty answer. Defaults and ranges: the settings table's
// (schema.hpp).

#include <chrono>
#include <cstddef>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

std::size_t readMaxLongPolls(const Config& config);
std::size_t readMaxLongPollBytes(const Config& config);
std::chrono::seconds readDrainTime(const Config& config);

}  // namespace kestosrv::config
