#include "vevuzezu/asymcrypt/rnp_handles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "vevuzezu/asymcrypt/rnp_error.hpp"

namespace vevuzezu::rnp {
namespace {

// One descriptor of /dev/null for the whole process; librnp only writes to it.
int devNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

Result<Ffi> newFfi() {
  rnp_ffi_t raw = nullptr;
  if (auto rc = rnp_ffi_create(&raw, "GPG", "GPG"); rc != RNP_SUCCESS)
    return rnpError("rnp_ffi_create", rc);
  Ffi ffi(raw);
  if (int fd = devNull(); fd >= 0) {
    if (auto rc = rnp_ffi_set_log_fd(raw, fd); rc != RNP_SUCCESS)
      return rnpError("rnp_ffi_set_log_fd", rc);
  }
  return ffi;
}

Result<Input> inputFromMemory(std::string_view octets) {
  static const uint8_t kEmpty = 0;
  rnp_input_t raw = nullptr;
  const auto* data = octets.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(octets.data());
  if (auto rc = rnp_input_from_memory(&raw, data, octets.size(), false); rc != RNP_SUCCESS)
    return rnpError("rnp_input_from_memory", rc);
  return Input(raw);
}

Result<Output> outputToMemory() {
  rnp_output_t raw = nullptr;
  if (auto rc = rnp_output_to_memory(&raw, 0); rc != RNP_SUCCESS)
    return rnpError("rnp_output_to_memory", rc);
  return Output(raw);
}

Result<std::string> takeOutput(rnp_output_t output) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (auto rc = rnp_output_memory_get_buf(output, &buf, &len, false); rc != RNP_SUCCESS)
    return rnpError("rnp_output_memory_get_buf", rc);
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

}  // namespace vevuzezu::rnp
