#include "vevuzezu/invitationinitpayload/invitation_init_payload.hpp"

#include "vevuzezu/buffer/file_io.hpp"
#include "vevuzezu/contactcard/qr_code.hpp"
#include "vevuzezu/contactcard/wire_form.hpp"

namespace vevuzezu {

Result<std::string> serialize(const InvitationInitPayload& payload) {
  return serializeMessage(payload);
}

Result<std::string> compress(const InvitationInitPayload& payload) {
  return compressMessage(payload);
}

Status writeCompressed(const InvitationInitPayload& payload, const std::string& filename) {
  auto compressed = compress(payload);
  if (!compressed) return std::move(compressed).error();
  return writeFile(filename, *compressed, 0600);
}

Status WriteQr(const InvitationInitPayload& payload, const std::string& filename) {
  auto compressed = compress(payload);
  if (!compressed) return std::move(compressed).error();
  return writeQrFile(filename, *compressed, 0666);
}

}  // namespace vevuzezu
