#pragma once

#include <chrono>
#include <string>

namespace vevuzezu {

// A whole-second duration in the compact h/m/s form: "5m0s", "1h0m0s", "45s", "0s".
std::string durationText(std::chrono::seconds d);

}  // namespace vevuzezu
