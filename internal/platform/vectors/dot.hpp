#pragma once

// The arithmetic of cosine similarity over normalised vectors. Scans are
// bound by memory bandwidth, so the loops are left for the compiler to
// vectorise (-fopenmp-simd) rather than written with intrinsics.

#include <cstddef>

namespace ovrin::vectors {

float Dot(const float* a, const float* b, std::size_t n);

// The Euclidean length of the vector, in double to keep long vectors of
// small values exact enough.
double Norm(const float* v, std::size_t n);

// out = v * factor; out may be v.
void Scale(const float* v, std::size_t n, double factor, float* out);

}  // namespace ovrin::vectors
