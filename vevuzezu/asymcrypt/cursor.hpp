#pragma once
// The one reader of the octets inside a packet: a cursor over a packet body, or over a
// part of one (a subpacket area, a subpacket's value, the secret part of a key). Every
// read checks the octets left before it takes any; when they are too few it returns an
// empty optional, and so does every read after it. So a packet reader written on it
// cannot read past its input whatever lengths the input claims, needs no bounds
// arithmetic of its own, and may read a run of fields and check only the last one (or
// failed()). What a short read means (fail with an error, decline, skip the packet)
// stays the reader's policy. The reads are defined here so that they inline (out of
// line, each call cost more than the read it made).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"

namespace vevuzezu::pgp {

// An MPI as written: its bit count and the (bits + 7) / 8 octets of its magnitude.
struct Mpi {
  size_t bits = 0;
  std::string_view magnitude;
};

// One signature subpacket: its type octet (with the critical flag) and its value.
struct Subpacket {
  uint8_t typeOctet = 0;
  std::string_view value;

  SubpacketType type() const { return static_cast<SubpacketType>(typeOctet & 0x7f); }
  bool critical() const { return (typeOctet & kSubpacketCritical) != 0; }
};

class Cursor {
 public:
  // Reads `data` from `offset` on (from its end when `offset` is beyond it).
  explicit Cursor(std::string_view data, size_t offset = 0)
      : data_(data), pos_(offset < data.size() ? offset : data.size()) {}

  size_t offset() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }
  // Whether a read came up short; every read since has been empty.
  bool failed() const { return failed_; }
  // The octets read so far.
  std::string_view consumed() const { return data_.substr(0, pos_); }

  // Big-endian numbers.
  std::optional<uint8_t> u8() {
    auto octet = take(1);
    if (!octet) return std::nullopt;
    return static_cast<uint8_t>(octet->front());
  }
  std::optional<uint16_t> u16() {
    auto v = number(2);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
  }
  std::optional<uint32_t> u32() { return number(4); }
  // The number in the next `octets` octets (at most 4).
  std::optional<uint32_t> number(size_t octets) {
    if (octets > 4) return fail();
    auto field = take(octets);
    if (!field) return std::nullopt;
    uint32_t v = 0;
    for (char c : *field) v = v << 8 | static_cast<uint8_t>(c);
    return v;
  }

  // The next `n` octets.
  std::optional<std::string_view> take(size_t n) {
    if (failed_ || n > left()) return fail();
    const std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // The next N octets, copied.
  template <size_t N>
  std::optional<std::array<uint8_t, N>> array() {
    auto octets = take(N);
    if (!octets) return std::nullopt;
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>((*octets)[i]);
    return out;
  }
  // A field after its length: one octet (an OID, a wrapped session key) or two (a
  // subpacket area).
  std::optional<std::string_view> field8() {
    auto length = u8();
    if (!length) return std::nullopt;
    return take(*length);
  }
  std::optional<std::string_view> field16() {
    auto length = u16();
    if (!length) return std::nullopt;
    return take(*length);
  }
  // An MPI: two-octet bit count, then its magnitude. Leading zero bits are not judged
  // here; a reader that wants the canonical form checks it.
  std::optional<Mpi> mpi() {
    auto bits = u16();
    if (!bits) return std::nullopt;
    auto magnitude = take((size_t{*bits} + 7) / 8);
    if (!magnitude) return std::nullopt;
    return Mpi{*bits, *magnitude};
  }
  // A new-format body length (of a packet header, or of the next piece of a partially
  // framed body), through the one length decoder.
  std::optional<BodyLength> newFormatLength();
  // The next subpacket of a subpacket area, its length read by the one length decoder.
  // Empty when the length is truncated, zero (no room for the type octet) or beyond the
  // area; a reader walks an area while !atEnd().
  std::optional<Subpacket> subpacket();
  // Everything left (nothing after a failed read); the cursor is then at the end.
  std::string_view rest() {
    if (failed_) return {};
    const std::string_view out = data_.substr(pos_);
    pos_ = data_.size();
    return out;
  }

 private:
  // Marks the cursor failed; every read from now on is empty.
  std::nullopt_t fail() {
    failed_ = true;
    return std::nullopt;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace vevuzezu::pgp
