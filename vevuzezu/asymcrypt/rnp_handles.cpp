#include "vevuzezu/asymcrypt/rnp_handles.hpp"

#include "vevuzezu/asymcrypt/rnp_error.hpp"

namespace vevuzezu::rnp {
namespace {}  // namespace

Result<Ffi> createFfi() {
  rnp_ffi_t raw = nullptr;
  if (auto rc = rnp_ffi_create(&raw, "GPG", "GPG"); rc != RNP_SUCCESS)
    return rnpError("rnp_ffi_create", rc);
  // No log stream of its own: librnp writes most of its diagnostics straight to standard
  // error whatever the ffi's stream is, and a stream per ffi (librnp closes it with the
  // ffi, so it cannot be shared) would pin one file descriptor for every cached key.
  return Ffi(raw);
}

Result<Input> inputFromMemory(std::string_view octets) {
  rnp_input_t raw = nullptr;
  if (octets.empty()) {
    // librnp refuses a memory input of zero octets; an input that ends at once is the same.
    auto atEnd = [](void*, void*, size_t, size_t* read) {
      *read = 0;
      return true;
    };
    if (auto rc = rnp_input_from_callback(&raw, atEnd, nullptr, nullptr); rc != RNP_SUCCESS)
      return rnpError("rnp_input_from_callback", rc);
    return Input(raw);
  }
  if (auto rc = rnp_input_from_memory(&raw, reinterpret_cast<const uint8_t*>(octets.data()),
                                      octets.size(), false);
      rc != RNP_SUCCESS)
    return rnpError("rnp_input_from_memory", rc);
  return Input(raw);
}

Result<Output> outputToMemory(size_t maxOctets) {
  rnp_output_t raw = nullptr;
  if (auto rc = rnp_output_to_memory(&raw, maxOctets); rc != RNP_SUCCESS)
    return rnpError("rnp_output_to_memory", rc);
  return Output(raw);
}

Result<std::string> takeOutput(rnp_output_t output) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  const auto rc = rnp_output_memory_get_buf(output, &buf, &len, false);
  // librnp reports an output that received nothing as a bad parameter.
  if (rc == RNP_ERROR_BAD_PARAMETERS && buf == nullptr) return std::string();
  if (rc != RNP_SUCCESS) return rnpError("rnp_output_memory_get_buf", rc);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

Result<std::string> keyFingerprint(rnp_key_handle_t key) {
  char* raw = nullptr;
  if (auto rc = rnp_key_get_fprint(key, &raw); rc != RNP_SUCCESS)
    return rnpError("rnp_key_get_fprint", rc);
  Buffer owned(raw);
  return std::string(owned.get());
}

Result<std::string> keyId(rnp_key_handle_t key) {
  char* raw = nullptr;
  if (auto rc = rnp_key_get_keyid(key, &raw); rc != RNP_SUCCESS)
    return rnpError("rnp_key_get_keyid", rc);
  Buffer owned(raw);
  return std::string(owned.get());
}

Status forEachSubkey(rnp_key_handle_t primary, const std::function<Status(Key)>& visit) {
  size_t subkeys = 0;
  if (auto st = check("rnp_key_get_subkey_count", rnp_key_get_subkey_count(primary, &subkeys)); !st)
    return st;
  for (size_t i = 0; i < subkeys; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (auto rc = rnp_key_get_subkey_at(primary, i, &raw); rc != RNP_SUCCESS)
      return rnpError("rnp_key_get_subkey_at", rc);
    if (auto st = visit(Key(raw)); !st) return st;
  }
  return {};
}

}  // namespace vevuzezu::rnp
