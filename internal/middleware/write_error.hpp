#pragma once

#include <string_view>

#include "internal/platform/http/http.hpp"

namespace ovrin::middleware {

// Answers with status and the JSON body {"error": message} and a line break.
void WriteError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace ovrin::middleware
