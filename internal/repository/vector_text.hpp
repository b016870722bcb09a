#pragma once

// The text forms in which embeddings travel to the databases: "[" then the
// values separated by "," (no blanks) then "]". Each value is the shortest
// decimal that reads back as the same 32-bit float.

#include <span>
#include <string>

namespace ovrin::repository {

// Plain decimals only (0.5, 0.0000001, 1500000), as pgvector reads them.
std::string VectorTextPlain(std::span<const float> v);

// Exponent form when the decimal exponent is below -4 or at least 6 (1e-05,
// 1.5e+06), plain otherwise (0.5, -0.0123, 123456).
std::string VectorTextExponent(std::span<const float> v);

}  // namespace ovrin::repository
