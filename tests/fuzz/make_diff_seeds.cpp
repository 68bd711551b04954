// Writes the seed inputs of envelope_diff_fuzz (see the input layout there): request
// bodies sealed for the fixed fuzz server key by clients of both key kinds, compressed
// (ZLIB, ZIP) and not, by each path and by gpg; inner packet streams; detached signatures
// by the server key; data for the harness to sign. Regenerate the committed seeds with
//   cmake --build build-rel --target make_diff_seeds
//   rm tests/fuzz/envelope_diff_fuzz_corpus/*
//   build-rel/tests/make_diff_seeds tests/fuzz/server_key.txt tests/fuzz/envelope_diff_fuzz_corpus
// The client keys are fresh on every run, so every run writes different octets.

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/openpgp_tools.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/keyring.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/messages.pb.h"

namespace {

using kesto::test::KeyOptions;

constexpr char kEnvelope = 0;
constexpr char kInner = 1;
constexpr char kSignature = 2;
constexpr char kSigned = 3;

std::string dir;

void write(const std::string& name, char mode, std::string_view body) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f << mode << body;
  if (!f) throw std::runtime_error("cannot write " + name);
}

std::string decode(std::string_view text) {
  auto octets = vevuzezu::decodeKeyText(text);
  if (!octets) throw std::runtime_error("bad key text: " + octets.error().what());
  return *octets;
}

std::string packed(std::string_view fromText, std::string_view payload,
                   std::string_view signature) {
  vevuzezu::PackedServerMessage m;
  m.set_from(std::string(fromText));
  m.set_payload(std::string(payload));
  m.set_signature(std::string(signature));
  return m.SerializeAsString();
}

// A new-format packet with a definite length.
std::string packet(int tag, std::string_view body) {
  std::string out(1, static_cast<char>(0xC0 | tag));
  const size_t n = body.size();
  if (n < 192) {
    out += static_cast<char>(n);
  } else if (n < 8384) {
    out += static_cast<char>(((n - 192) >> 8) + 192);
    out += static_cast<char>((n - 192) & 0xFF);
  } else {
    out += '\xFF';
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  return out + std::string(body);
}

std::string literalBody(char format, std::string_view name, std::string_view data) {
  std::string b(1, format);
  b += static_cast<char>(name.size());
  b += name;
  b += std::string("\x6B\x22\xC3\xE6", 4);
  return b + std::string(data);
}

// Deflate of `in`: with the ZLIB header, or raw (what ZIP compression holds).
std::string deflated(std::string_view in, bool zlibHeader) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, zlibHeader ? 15 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void envelopes(const std::string& serverPublicText, const std::string& serverPublic) {
  const std::string request =
      "\x0A\x05hello\x12\x03"
      "abc";  // a few protobuf fields
  const auto ed = kesto::test::generateKey();
  KeyOptions rsaOptions;
  rsaOptions.kind = KeyOptions::Kind::rsa;
  const auto rsa = kesto::test::generateKey(rsaOptions);
  auto own = vevuzezu::NewKeyPair();
  if (!own) throw std::runtime_error("NewKeyPair");

  struct Client {
    const char* name;
    std::string publicText;
    std::string secretText;
  };
  const Client clients[] = {{"own", own->Public, own->Private},
                            {"ed25519", ed.publicText, ed.secretText},
                            {"rsa", rsa.publicText, rsa.secretText}};
  for (const auto& c : clients) {
    for (auto path : {vevuzezu::pgp::OpenPgpPath::automatic, vevuzezu::pgp::OpenPgpPath::general}) {
      vevuzezu::pgp::setOpenPgpPath(path);
      auto sealed = vevuzezu::AsymEncryptAndSign(serverPublicText, c.secretText, request);
      if (!sealed) throw std::runtime_error("AsymEncryptAndSign");
      const std::string name =
          std::string("envelope-") + c.name +
          (path == vevuzezu::pgp::OpenPgpPath::automatic ? "-auto" : "-general");
      write(name, kEnvelope, packed(c.publicText, sealed->Data, sealed->Signature));
    }
  }
  vevuzezu::pgp::setOpenPgpPath(vevuzezu::pgp::OpenPgpPath::automatic);

  // Compressed by RNP, signed by the Ed25519 client; a longer plaintext so that the
  // compressed stream has something to work on.
  const std::string longer = request + std::string(600, 'k') + "\n";
  const auto edSecret = decode(ed.secretText);
  for (const char* algorithm : {"ZLIB", "ZIP"}) {
    kesto::test::EncryptOptions o;
    o.compression = algorithm;
    o.level = 6;
    const auto data = kesto::test::encryptWithRnp({serverPublic}, longer, o);
    write(std::string("envelope-rnp-") + algorithm, kEnvelope,
          packed(ed.publicText, data, kesto::test::signDetached(edSecret, longer)));
  }

  // Sealed by gpg with its own choices (compression after the key's preferences).
  kesto::test::OpenPgpHome home;
  const auto keyFile = home.write("server.pgp", serverPublic);
  const auto plainFile = home.write("request.bin", longer);
  if (home.gpg({"--import", keyFile}).status != 0) throw std::runtime_error("gpg --import");
  auto gpgSealed = home.gpg(
      {"--trust-model", "always", "--encrypt", "--recipient", "test", "--output", "-", plainFile});
  if (gpgSealed.status != 0) throw std::runtime_error("gpg --encrypt: " + gpgSealed.err);
  write("envelope-gpg", kEnvelope,
        packed(ed.publicText, gpgSealed.out, kesto::test::signDetached(edSecret, longer)));
}

void innerStreams() {
  const std::string data = "inner contents\n";
  const std::string literal = packet(11, literalBody('b', "", data));
  write("inner-literal", kInner, literal);
  write("inner-literal-text-named", kInner,
        packet(11, literalBody('t', "msg.txt", "line one\r\nline two\r\n")));
  // Partial body lengths: a first piece of 512 octets, then the rest with a definite length.
  const std::string big = literalBody('b', "", std::string(700, 'p'));
  write("inner-literal-partial", kInner,
        std::string("\xCB\xE9", 2) + big.substr(0, 512) + packet(11, big.substr(512)).substr(1));
  write("inner-stored", kInner, packet(8, std::string(1, '\0') + literal));
  write("inner-zip", kInner, packet(8, std::string(1, '\1') + deflated(literal, false)));
  write("inner-zlib", kInner, packet(8, std::string(1, '\2') + deflated(literal, true)));
}

void signatures(const std::string& serverSecret) {
  auto seed = [](std::string_view data, std::string_view sig) {
    return std::string(1, static_cast<char>(data.size())) + std::string(data) + std::string(sig);
  };
  const std::string data = "signed data\nsecond line\r\n";
  write("signature-rnp-sha512", kSignature,
        seed(data, kesto::test::signDetached(serverSecret, data, "SHA512")));
  write("signature-rnp-sha256", kSignature,
        seed(data, kesto::test::signDetached(serverSecret, data, "SHA256")));
  auto native = vevuzezu::pgp::nativeSign(serverSecret, data, vevuzezu::unixNow(),
                                          vevuzezu::pgp::SealingRandom());
  if (!native) throw std::runtime_error("nativeSign");
  write("signature-native", kSignature, seed(data, *native));
  write("signature-two", kSignature,
        seed(data, kesto::test::signDetached(serverSecret, data, "SHA384") + *native));

  kesto::test::OpenPgpHome home;
  const auto keyFile = home.write("server-secret.pgp", serverSecret);
  const auto dataFile = home.write("data.txt", data);
  if (home.gpg({"--import", keyFile}).status != 0) throw std::runtime_error("gpg --import");
  auto text = home.gpg({"--textmode", "--detach-sign", "--output", "-", dataFile});
  if (text.status != 0) throw std::runtime_error("gpg --detach-sign: " + text.err);
  write("signature-gpg-text", kSignature, seed(data, text.out));
}

// Data for the harness to sign: the octet before it picks binary or text (bit 0) and the
// hash (the rest: SHA-256, -384, -512, -224, SHA3-256, SHA3-512).
void signedData() {
  const std::string lines = "one\ntwo\r\nthree\r\r\n\n\rfour";
  for (int choice = 0; choice < 12; ++choice)
    write("signed-" + std::to_string(choice), kSigned,
          std::string(1, static_cast<char>(choice)) + lines);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_diff_seeds SERVER_KEY_FILE OUTPUT_DIR\n";
    return 2;
  }
  dir = argv[2];
  std::ifstream f(argv[1]);
  std::string publicText, secretText;
  std::getline(f, publicText);
  std::getline(f, secretText);
  try {
    envelopes(publicText, decode(publicText));
    innerStreams();
    signatures(decode(secretText));
    signedData();
  } catch (const std::exception& e) {
    std::cerr << "make_diff_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
