#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::domain {

// Outcomes that layers report to each other and the HTTP layer maps to
// status codes. Compare with errors::Is, which looks through wrapping.
extern const errors::Error ErrNotFound;       // "not found"
extern const errors::Error ErrConflict;       // "version conflict"
extern const errors::Error ErrDuplicateKey;   // "duplicate key"
extern const errors::Error ErrValidation;     // "validation error"
extern const errors::Error ErrWriteConflict;  // "write conflict, retry"
// An update whose If-Match names another version than the stored one, where
// If-Match is a precondition.
extern const errors::Error ErrPreconditionFailed;  // "precondition failed"
// The detail of ErrPreconditionFailed: the version the memory has.
struct StoredVersion {
  std::int64_t version = 0;
};

// A fault in the caller's input. Field names the offending input and may be
// empty; the error's message is "field: message", or the message alone.
struct ValidationError {
  std::string Field;
  std::string Message;
};

// A ValidationError as an error value; it always counts as ErrValidation.
errors::Error NewValidationError(std::string field, std::string message);

}  // namespace ovrin::domain
