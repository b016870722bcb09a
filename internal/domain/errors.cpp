/*
 * Defines the shared error values and builds validation errors that wrap ErrValidation.
 */
#include "internal/domain/errors.hpp"

namespace ovrin::domain {

const errors::Error ErrNotFound("not found");
const errors::Error ErrConflict("version conflict");
const errors::Error ErrDuplicateKey("duplicate key");
const errors::Error ErrValidation("validation error");
const errors::Error ErrWriteConflict("write conflict, retry");
const errors::Error ErrPreconditionFailed("precondition failed");

errors::Error NewValidationError(std::string field, std::string message) {
  // Built before the moves below, which empty both strings. Field "name" with message "too long"
  // gives "name: too long"; an empty field gives "too long".
  std::string text = field.empty() ? message : field + ": " + message;
  return errors::Error::WithDetail(std::move(text),
                                   ValidationError{std::move(field), std::move(message)},
                                   ErrValidation);
}

}  // namespace ovrin::domain
