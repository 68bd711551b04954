#include "vevuzezu/asymcrypt/cursor.hpp"

namespace vevuzezu::pgp {

std::optional<uint8_t> Cursor::u8() {
  auto octet = take(1);
  if (!octet) return std::nullopt;
  return static_cast<uint8_t>(octet->front());
}

std::optional<uint16_t> Cursor::u16() {
  auto v = number(2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint32_t> Cursor::u32() { return number(4); }

std::optional<uint32_t> Cursor::number(size_t octets) {
  if (octets > 4) return fail();
  auto field = take(octets);
  if (!field) return std::nullopt;
  uint32_t v = 0;
  for (char c : *field) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

std::optional<std::string_view> Cursor::take(size_t n) {
  if (failed_ || n > left()) return fail();
  const std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::string_view> Cursor::field8() {
  auto length = u8();
  if (!length) return std::nullopt;
  return take(*length);
}

std::optional<std::string_view> Cursor::field16() {
  auto length = u16();
  if (!length) return std::nullopt;
  return take(*length);
}

std::optional<Mpi> Cursor::mpi() {
  auto bits = u16();
  if (!bits) return std::nullopt;
  auto magnitude = take((size_t{*bits} + 7) / 8);
  if (!magnitude) return std::nullopt;
  return Mpi{*bits, *magnitude};
}

std::optional<BodyLength> Cursor::newFormatLength() {
  if (failed_) return std::nullopt;
  auto length = readNewFormatLength(data_, pos_);
  if (!length) return fail();
  return length;
}

std::optional<Subpacket> Cursor::subpacket() {
  if (failed_) return std::nullopt;
  const auto length = readSubpacketLength(data_, pos_);
  if (!length || *length == 0) return fail();
  auto typeOctet = u8();
  auto value = take(*length - 1);
  if (!value) return std::nullopt;
  return Subpacket{*typeOctet, *value};
}

std::string_view Cursor::rest() {
  if (failed_) return {};
  const std::string_view out = data_.substr(pos_);
  pos_ = data_.size();
  return out;
}

}  // namespace vevuzezu::pgp
