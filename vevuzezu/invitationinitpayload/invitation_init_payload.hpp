#pragma once
// Operations on the payload that starts an invitation: its wire form, compressed form,
// compressed file and QR code, written exactly as for contact cards.

#include <string>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// The payload's wire form (fails on a string field that is not UTF-8).
Result<std::string> serialize(const InvitationInitPayload& payload);

// The wire form gzipped at level 9 with a fixed header (no name, time 0, OS 255).
Result<std::string> compress(const InvitationInitPayload& payload);

// Writes the compressed form to `filename`; a new file gets permission 0600.
Status writeCompressed(const InvitationInitPayload& payload, const std::string& filename);

// Writes the compressed form as a QR code picture (512 × 512 PNG); a new file gets
// permission 0666 less the umask, as the payload holds no secret and is meant to be shown.
// A payload whose compressed form is over 2953 bytes fails and creates no file.
Status WriteQr(const InvitationInitPayload& payload, const std::string& filename);

}  // namespace vevuzezu
