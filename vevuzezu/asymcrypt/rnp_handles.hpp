#pragma once
// Owning wrappers for RNP's C handles. Every handle taken from librnp lives in one of
// these, so no path through our code frees by hand or leaks on an early return.
//
// An rnp_ffi_t and everything made from it must not be used by two threads at once; the
// owners of these wrappers (the key caches) keep each ffi on one thread.

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <functional>
#include <memory>
#include <string>

#include "vevuzezu/result.hpp"

namespace vevuzezu::rnp {

namespace detail {
template <typename T, rnp_result_t (*Destroy)(T)>
struct Deleter {
  void operator()(T handle) const noexcept {
    if (handle != nullptr) Destroy(handle);
  }
};
template <typename T, rnp_result_t (*Destroy)(T)>
using Handle = std::unique_ptr<std::remove_pointer_t<T>, Deleter<T, Destroy>>;
}  // namespace detail

using Ffi = detail::Handle<rnp_ffi_t, rnp_ffi_destroy>;
using Input = detail::Handle<rnp_input_t, rnp_input_destroy>;
using Output = detail::Handle<rnp_output_t, rnp_output_destroy>;
using Key = detail::Handle<rnp_key_handle_t, rnp_key_handle_destroy>;
using Uid = detail::Handle<rnp_uid_handle_t, rnp_uid_handle_destroy>;
using OpEncrypt = detail::Handle<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;
using OpSign = detail::Handle<rnp_op_sign_t, rnp_op_sign_destroy>;
using OpVerify = detail::Handle<rnp_op_verify_t, rnp_op_verify_destroy>;

// A string that librnp allocated (rnp_buffer_destroy frees it).
struct BufferDeleter {
  void operator()(char* p) const noexcept { rnp_buffer_destroy(p); }
};
using Buffer = std::unique_ptr<char, BufferDeleter>;

// A new ffi for binary OpenPGP keys, with RNP's own diagnostics sent to /dev/null: they
// would otherwise land on standard error for every bad request.
Result<Ffi> createFfi();

// Input over `octets` without copying them; the octets must outlive the input.
Result<Input> inputFromMemory(std::string_view octets);

// Output into a growing memory buffer of at most `maxOctets` (0: no bound); a write beyond
// it fails, and librnp gives up the operation. `takeOutput` copies what was written.
Result<Output> outputToMemory(size_t maxOctets = 0);
Result<std::string> takeOutput(rnp_output_t output);

// Hex strings of a key (upper case, as librnp writes them).
Result<std::string> keyFingerprint(rnp_key_handle_t key);
Result<std::string> keyId(rnp_key_handle_t key);

// Hands each subkey of `primary` to `visit`, in librnp's order. Stops at the first failure,
// librnp's or one that `visit` returns, and returns it.
Status forEachSubkey(rnp_key_handle_t primary, const std::function<Status(Key)>& visit);

}  // namespace vevuzezu::rnp
