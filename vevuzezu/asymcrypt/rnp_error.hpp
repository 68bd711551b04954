#pragma once
// The one place where librnp's result codes become our errors.

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu::rnp {

// "<operation>: <librnp's description of rc>".
Error rnpError(std::string_view operation, rnp_result_t rc);

// Success, or rnpError(operation, rc).
Status check(std::string_view operation, rnp_result_t rc);

}  // namespace vevuzezu::rnp
