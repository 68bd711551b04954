// libFuzzer target: arbitrary request bodies through ProcessInbound, the server's one
// entrance for outside bytes (envelope parsing, key reading, decryption, signature check,
// request decoding). Built with clang's fuzzer, ASan and UBSan by tests/fuzz.cmake.

#include <cstdint>
#include <fstream>
#include <string>

#include "vevuzezu/server/identity/identity.hpp"

namespace {

// The server key the seed corpus is sealed for: a throwaway key kept with the corpus.
const vevuzezu::server::Identity& identity() {
  static const vevuzezu::server::Identity id = [] {
    vevuzezu::server::Identity i;
    std::ifstream f(KESTO_FUZZ_SERVER_KEY);
    std::getline(f, i.ServerKp.Public);
    std::getline(f, i.ServerKp.Private);
    return i;
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)identity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request =
      identity().ProcessInbound(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)request;
  return 0;
}
