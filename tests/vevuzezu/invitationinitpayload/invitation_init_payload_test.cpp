// The payload is written exactly as a contact card is: the shared suite runs for it,
// with the one difference that its QR code is meant to be shown (0666 less the umask).

#include "vevuzezu/invitationinitpayload/invitation_init_payload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/vevuzezu/contactcard/handed_out_form_tests.hpp"

namespace vevuzezu {

template <>
struct HandedOutFormTraits<InvitationInitPayload> {
  static InvitationInitPayload sample() {
    InvitationInitPayload p;
    p.set_uuid("6f1c7d0e-2f4b-4c1a-9a55-0d3e8b7c1f20");
    p.set_name("Grace");
    p.set_public_key("cHVibGljIGtleSB0ZXh0");
    p.set_invitation_message("Let us talk");
    return p;
  }
  static std::string wire() {
    return "\x0a\x24"
           "6f1c7d0e-2f4b-4c1a-9a55-0d3e8b7c1f20"
           "\x12\x05"
           "Grace"
           "\x1a\x14"
           "cHVibGljIGtleSB0ZXh0"
           "\x22\x0b"
           "Let us talk";
  }
  static InvitationInitPayload oversized() {
    InvitationInitPayload big = sample();
    std::string noise(6000, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>('!' + x % 90);
    }
    big.set_invitation_message(noise);
    return big;
  }
  static InvitationInitPayload badUtf8() {
    InvitationInitPayload bad = sample();
    bad.set_name("\xfe");
    return bad;
  }
  static std::string badUtf8Error() {
    return "field vevuzezu.InvitationInitPayload.name contains invalid UTF-8";
  }
  static constexpr mode_t kQrMode = 0640;
};

INSTANTIATE_TYPED_TEST_SUITE_P(InvitationInitPayload, HandedOutForm, InvitationInitPayload);

}  // namespace vevuzezu
