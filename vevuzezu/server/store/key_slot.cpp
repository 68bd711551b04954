/*
 * Maps keys and whole commands to cluster slots, and finds for each slot a short tag that hashes
 * to it. Everything goes through keySlot: commandSlot picks the argument that is the key and
 * hashes it, while slotTag reads a table made by hashing candidate tags until no slot is left
 * empty. The CRC table is a compile-time constant; the tag table is built at the first call.
 */
#include "vevuzezu/server/store/key_slot.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace vevuzezu::server {

namespace {

// CRC16-CCITT as XMODEM computes it: polynomial 0x1021, initial value 0, no reflection.
constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // Entry i is the CRC of the single byte i, shifted out bit by bit from the top. For i = 1,
    // seven shifts turn 0x0100 into 0x8000, and the eighth drops the top bit and leaves 0x1021.
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

constexpr auto kTable = makeTable();

std::uint16_t crc16(std::string_view bytes) noexcept {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

}  // namespace

std::uint16_t keySlot(std::string_view key) noexcept {
  const auto open = key.find('{');
  if (open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    // An empty tag does not count: in "a{}b{c}" the first pair is empty, so the whole key is
    // hashed and "{c}" is not tried. In "a{b}c", open is 1 and close 3, so only "b" is hashed.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo only because kClusterSlots is a power of two.
  return static_cast<std::uint16_t>(crc16(key) & (kClusterSlots - 1));
}

namespace {

// Only `arg` is folded to upper case, so `name` must be given in capitals.
bool named(std::string_view arg, std::string_view name) noexcept {
  return std::equal(arg.begin(), arg.end(), name.begin(), name.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

std::optional<std::uint16_t> commandSlot(const std::vector<std::string>& args) noexcept {
  if (args.size() < 2) return std::nullopt;
  const std::string_view name = args[0];
  if (named(name, "EVAL") || named(name, "EVALSHA") || named(name, "EVAL_RO") ||
      named(name, "EVALSHA_RO") || named(name, "FCALL") || named(name, "FCALL_RO")) {
    // EVAL script numkeys key...: only a script that declares a key has a home.
    if (args.size() < 4 || args[2].empty() || args[2] == "0") return std::nullopt;
    return keySlot(args[3]);
  }
  // A command that is not listed is taken to have its key in args[1], so a new command without
  // keys must be added here or its first argument would be hashed as one.
  for (std::string_view keyless :
       {"PING", "ECHO", "SCAN", "INFO", "DBSIZE", "TIME", "CLUSTER", "SCRIPT", "CONFIG", "FLUSHALL",
        "FLUSHDB", "KEYS", "RANDOMKEY", "READONLY", "READWRITE", "ASKING", "CLIENT"}) {
    if (named(name, keyless)) return std::nullopt;
  }
  return keySlot(args[1]);
}

namespace {

// The shortest tag of each slot over letters and digits, shortest first, lowest in byte
// order among equals: 1 to 3 characters cover all 16384 slots (checked when built).
std::vector<std::string> makeSlotTags() {
  constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> tags(kClusterSlots);
  std::size_t found = 0;
  std::string tag;
  // The lambda receives itself as an argument in order to recurse. All levels share `tag`, so each
  // push must be undone by a pop.
  const auto visit = [&](auto& self, std::size_t length) -> void {
    if (tag.size() == length) {
      auto& slot = tags[keySlot(tag)];
      if (slot.empty()) {
        slot = tag;
        ++found;
      }
      return;
    }
    for (char c : kChars) {
      tag.push_back(c);
      self(self, length);
      tag.pop_back();
    }
  };
  // Lengths 1 and 2 give only 62 + 3844 = 3906 candidates, so length 3 is needed to fill 16384
  // slots.
  for (std::size_t length = 1; found < kClusterSlots; ++length) visit(visit, length);
  return tags;
}

}  // namespace

std::string_view slotTag(std::uint16_t slot) noexcept {
  // A static local is initialized once even when threads race here, and the returned views stay
  // valid because the table is not changed afterwards.
  static const std::vector<std::string> tags = makeSlotTags();
  return tags[slot & (kClusterSlots - 1)];
}

}  // namespace vevuzezu::server
