#pragma once
// The hash slot of a key in a Redis Cluster: CRC16 (XMODEM) of the key, or of its hash
// tag, modulo 16384. The tag is what stands between the first '{' and the first '}' after
// it, when that is not empty; keys that share a tag share a slot, which is what lets one
// command or script touch several of them in a cluster.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevuzezu::server {

inline constexpr std::uint16_t kClusterSlots = 16384;

std::uint16_t keySlot(std::string_view key) noexcept;

// A short hash tag (letters and digits, at most three) whose slot is `slot`: a key named
// "prefix:{TAG}..." lands in that slot whatever follows, so a key that must share the slot
// of another key built from client bytes (which may hold braces of their own) can be named
// without knowing those bytes' tag. The table of all 16384 is built on first use (a few
// milliseconds), then only read.
std::string_view slotTag(std::uint16_t slot) noexcept;

// The slot a command must be sent to: that of its first key (the first argument after
// the command's name; for EVAL and EVALSHA the first of the declared keys; for PUBLISH
// and SPUBLISH the channel), std::nullopt for a command without keys (PING, SCAN, an
// EVAL of no keys...). A command of several keys needs them in one slot; the store
// refuses it otherwise (CROSSSLOT).
std::optional<std::uint16_t> commandSlot(const std::vector<std::string>& args) noexcept;

}  // namespace vevuzezu::server
