#pragma once

#include <string>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::uuid {

// A random version-4 UUID in canonical lower-case 36-character form, from
// the kernel's random source.
errors::Result<std::string> NewV4();

// Fills buf with cryptographically random bytes from the kernel.
errors::Status RandomBytes(void* buf, std::size_t len);

}  // namespace ovrin::uuid
