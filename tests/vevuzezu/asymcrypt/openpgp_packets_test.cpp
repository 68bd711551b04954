// Signature packets taken apart once (the header every signature reader starts from) and
// the one choice of the signature a detached signature is checked by, which both
// verifiers use: the first packet by a signer, with anything unreadable, issuer-less or
// weakly hashed before it ending the search.

#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/asymcrypt/packets.hpp"

namespace {

namespace pgp = vevuzezu::pgp;

const pgp::KeyId kSigner = {1, 2, 3, 4, 5, 6, 7, 8};
const pgp::KeyId kStranger = {9, 9, 9, 9, 9, 9, 9, 9};

std::string idOctets(const pgp::KeyId& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

// A version 4 EdDSA signature body: creation time and (optionally) issuer hashed, an
// unhashed area of `unhashed`, the left 16 bits and two small MPIs.
std::string v4Body(std::optional<pgp::KeyId> issuer, uint8_t hash, std::string unhashed = "") {
  std::string hashed;
  std::string time;
  pgp::appendU32(time, 1700000000);
  pgp::appendSubpacket(hashed, pgp::SubpacketType::creationTime, true, time);
  if (issuer)
    pgp::appendSubpacket(hashed, pgp::SubpacketType::issuerKeyId, false, idOctets(*issuer));
  std::string body = {4, 0, static_cast<char>(pgp::kAlgoEddsa), static_cast<char>(hash)};
  pgp::appendU16(body, static_cast<uint16_t>(hashed.size()));
  body += hashed;
  pgp::appendU16(body, static_cast<uint16_t>(unhashed.size()));
  body += unhashed;
  body += "\xAB\xCD";
  pgp::appendMpi(body, "\x01");
  pgp::appendMpi(body, "\x02");
  return body;
}

std::string packet(pgp::PacketTag tag, std::string_view body) {
  std::string out;
  pgp::appendPacket(out, tag, body);
  return out;
}

std::string signature(std::optional<pgp::KeyId> issuer, uint8_t hash) {
  return packet(pgp::PacketTag::signature, v4Body(issuer, hash));
}

TEST(SignatureHeader, SplitsAVersion4PacketOnceIntoWhatIsHashedAndTheRest) {
  std::string unhashed;
  pgp::appendSubpacket(unhashed, pgp::SubpacketType::issuerKeyId, false, idOctets(kStranger));
  const std::string body = v4Body(kSigner, pgp::kHashSha512, unhashed);
  auto h = pgp::readSignatureHeader(body);
  ASSERT_TRUE(h) << h.error().what();
  EXPECT_EQ(h->version, 4);
  EXPECT_EQ(h->publicKeyAlgorithm, pgp::kAlgoEddsa);
  EXPECT_EQ(h->hashAlgorithm, pgp::kHashSha512);
  // 6 octets of fields, creation time (6) and issuer (10) subpackets.
  EXPECT_EQ(h->hashedPart, std::string_view(body).substr(0, 6 + 16));
  EXPECT_EQ(h->hashedArea, std::string_view(body).substr(6, 16));
  EXPECT_EQ(h->unhashedArea, unhashed);
  EXPECT_EQ(h->value.substr(0, 2), "\xAB\xCD");

  // Every cut inside the two areas is refused; one after them leaves a short value,
  // which only the verifiers judge.
  const size_t areasEnd = 6 + 16 + 2 + unhashed.size();
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pgp::readSignatureHeader(body.substr(0, n)).ok(), n >= areasEnd);
  }
  std::string v5 = body;
  v5[0] = 5;
  EXPECT_FALSE(pgp::readSignatureHeader(v5));
}

TEST(SignatureHeader, ParsedSignatureKeepsItsHeaderAndIssuer) {
  const std::string body = v4Body(kSigner, pgp::kHashSha256);
  auto info = pgp::parseSignature(body);
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->issuer, kSigner);
  EXPECT_EQ(info->creationTime, 1700000000u);
  EXPECT_EQ(info->hashAlgorithm, pgp::kHashSha256);
  EXPECT_EQ(info->hashedPart, pgp::readSignatureHeader(body)->hashedPart);

  // A subpacket whose length runs past its area is refused.
  std::string bad = v4Body(kSigner, pgp::kHashSha256);
  bad[6] = 7;  // creation time's length 5 -> 7
  EXPECT_FALSE(pgp::parseSignature(bad));
}

TEST(PickSignature, TakesTheFirstBySignerAndStopsAtAnythingThatWouldBeRefused) {
  const std::string ours = signature(kSigner, pgp::kHashSha512);
  struct Case {
    const char* name;
    std::string octets;
    std::optional<size_t> pickedAt;  // offset of the packet picked; nullopt: refused
  };
  const std::vector<Case> cases = {
      {"ours alone", ours, 0},
      {"after a stranger's SHA-256 signature", signature(kStranger, pgp::kHashSha256) + ours,
       signature(kStranger, pgp::kHashSha256).size()},
      {"after a stranger's SHA-1 signature", signature(kStranger, pgp::kHashSha1) + ours,
       std::nullopt},
      {"after a signature without issuer", signature(std::nullopt, pgp::kHashSha256) + ours,
       std::nullopt},
      {"after a packet that is no signature", packet(pgp::PacketTag::userId, "u") + ours,
       std::nullopt},
      {"after a damaged signature", packet(pgp::PacketTag::signature, "\x04\x00") + ours,
       std::nullopt},
      {"a stranger's only", signature(kStranger, pgp::kHashSha256), std::nullopt},
      {"nothing", "", std::nullopt},
      {"ours, then anything", ours + "\x01garbage", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pgp::KeyId signers[] = {kSigner};
    auto picked = pgp::pickSignature(c.octets, signers);
    ASSERT_EQ(picked.ok(), c.pickedAt.has_value());
    if (!picked) continue;
    EXPECT_EQ(picked->packet.raw, ours);
    EXPECT_EQ(picked->packet.raw.data(), c.octets.data() + *c.pickedAt);
    EXPECT_EQ(picked->info.issuer, kSigner);
  }
  // No signers: nothing is picked, however good the signature.
  EXPECT_FALSE(pgp::pickSignature(ours, {}));
}

}  // namespace
