#pragma once

// Whether input can be stored as it is: text must be valid UTF-8, and where
// the backend refuses them, free of NUL characters and of JSON that jsonb
// cannot hold. Checked before a write is accepted, so that a client learns of
// the fault instead of a write that fails later out of sight.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/domain/types.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/repository/repository.hpp"

namespace ovrin::service {

// Longest agent and session identifiers the memory and task tables hold, in
// characters.
inline constexpr std::size_t maxIdentifierRunes = 100;

// What is wrong with text as a stored value ("contains a NUL character",
// "is not valid UTF-8"), or nothing.
std::optional<std::string> textFault(std::string_view text, const repository::StorageRules& rules);

// The same for an identifier column of maxIdentifierRunes characters.
std::optional<std::string> identifierFault(std::string_view text, const repository::StorageRules& rules);

// What is wrong with a raw JSON value as a stored one: invalid UTF-8; for
// jsonb a \u0000 escape, an unpaired surrogate escape or a number beyond the
// numeric type; for the MySQL protocol's JSON column an unpaired surrogate
// escape or arrays and objects nested deeper than it takes. raw must be one
// syntactically valid JSON value.
std::optional<std::string> jsonFault(std::string_view raw, const repository::StorageRules& rules);

// Whether PostgreSQL's numeric type can hold the JSON number token: its
// exponent, its digits after the point (at most 16383) and its weight (at
// most 131071 decimal places before the point).
bool fitsNumeric(std::string_view token);

// A ValidationError naming field when text cannot be stored, else success.
errors::Status checkText(std::string_view field, std::string_view text, const repository::StorageRules& rules);
errors::Status checkIdentifier(std::string_view field, std::string_view text,
                               const repository::StorageRules& rules);
errors::Status checkTags(const std::vector<std::string>& tags, const repository::StorageRules& rules);
errors::Status checkJSON(std::string_view field, std::string_view raw, const repository::StorageRules& rules);

// Whether every text criterion of the filter could equal a stored value;
// when one cannot, nothing matches and no query needs to run.
bool filterCanMatch(const domain::MemoryFilter& filter, const repository::StorageRules& rules);

}  // namespace ovrin::service
