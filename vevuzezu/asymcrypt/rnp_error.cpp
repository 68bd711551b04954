/*
 * Turns librnp result codes into errors that name the failed operation, with "unknown error" when
 * librnp has no text for the code.
 */
#include "vevuzezu/asymcrypt/rnp_error.hpp"

#include <string>

namespace vevuzezu::rnp {

Error rnpError(std::string_view operation, rnp_result_t rc) {
  const char* text = rnp_result_to_string(rc);
  return Error(std::string(operation) + ": " + (text != nullptr ? text : "unknown error"));
}

Status check(std::string_view operation, rnp_result_t rc) {
  if (rc == RNP_SUCCESS) return {};
  return rnpError(operation, rc);
}

}  // namespace vevuzezu::rnp
