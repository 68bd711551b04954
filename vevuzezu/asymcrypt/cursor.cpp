#include "vevuzezu/asymcrypt/cursor.hpp"

namespace vevuzezu::pgp {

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

}  // namespace vevuzezu::pgp
