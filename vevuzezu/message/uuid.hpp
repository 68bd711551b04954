#pragma once
// Random (version 4) UUIDs from libsodium's generator.

#include <string>

namespace vevuzezu {

// A fresh version-4 UUID in its 36-character lower-case hyphenated form. A failure of the
// random source ends the process: there is no sound way to go on without randomness.
std::string newUuidV4();

}  // namespace vevuzezu
