#pragma once

#include <string_view>

#include "base/error.h"

namespace toolkit {

// Whether the error's text contains `text`; false for no error.
bool Contains(const base::Error& err, std::string_view text);

// The innermost error, following single causes one at a time; no error for
// no error.
base::Error Unwrap(const base::Error& err);

}  // namespace toolkit
