#pragma once

#include <span>
#include <string>

namespace ovrin::repository {

// A vector in pgvector's text form, for servers that speak the PostgreSQL
// protocol but are not known to take the vector type's binary form (Stova):
// "[" then the values separated by "," (no blanks) then "]", each the
// shortest plain decimal (no exponent) that reads back as the same 32-bit
// float: 0.5, 0.0000001, 340282350000000000000000000000000000000.
std::string VectorTextPlain(std::span<const float> v);

// A vector in the text form the MySQL-protocol vector functions read: "["
// then the values separated by "," (no blanks) then "]". Each value is the
// shortest decimal that reads back as the same 32-bit float, with an
// exponent when its decimal exponent is below -4 or at least 6 (1e-05,
// 1.5e+06) and plain otherwise (0.5, -0.0123, 123456).
std::string VectorTextExponent(std::span<const float> v);

}  // namespace ovrin::repository
