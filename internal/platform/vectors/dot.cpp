/*
 * Computes dot products, Euclidean lengths and scaled copies of float arrays in loops marked for
 * vectorising.
 */
#include "internal/platform/vectors/dot.hpp"

#include <cmath>

namespace ovrin::vectors {

float Dot(const float* a, const float* b, std::size_t n) {
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

double Norm(const float* v, std::size_t n) {
  // Summed in double because squaring a float such as 1e20 would overflow to infinity.
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(sum);
}

void Scale(const float* v, std::size_t n, double factor, float* out) {
  const auto f = static_cast<float>(factor);
#pragma omp simd
  // out may equal v, but a shifted overlap breaks the independence simd asserts.
  for (std::size_t i = 0; i < n; ++i) out[i] = v[i] * f;
}

}  // namespace ovrin::vectors
