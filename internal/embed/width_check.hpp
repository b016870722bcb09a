#pragma once

// An embedder whose every answer is held to the configured width: a vector
// of another length is never handed on, so nothing stores it in a column it
// does not fit and no search compares it with vectors of another width.

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/embed/embedder.hpp"

namespace ovrin::embed {

// The detail of the error an answer of the wrong width gives:
// err.As<WrongWidth>() finds it however the error is wrapped.
struct WrongWidth {
  std::int64_t got = 0;   // the length the endpoint answered
  std::int64_t want = 0;  // the configured width
};

// The error for a vector of got dimensions where want were configured.
errors::Error WrongWidthError(std::int64_t got, std::int64_t want);

// inner's answers, each held to inner->Dims(); on_misfit (may be empty) is
// told once for every call whose answer had a vector of another length.
std::shared_ptr<Embedder> NewWidthChecked(std::shared_ptr<Embedder> inner,
                                          std::function<void(std::int64_t got)> on_misfit);

}  // namespace ovrin::embed
