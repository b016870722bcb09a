#pragma once

// The Prometheus text exposition format, version 0.0.4.

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/metrics/metric.hpp"

namespace ovrin::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends every family: "# HELP" and "# TYPE" lines, then one line per
// sample; histograms as _bucket lines (le last, +Inf included), _sum and
// _count.
void WriteText(const std::vector<Family>& families, std::string& out);

// A sample value as Prometheus clients write it: the shortest text that
// reads back, in exponent form below 1e-4 and from 1e+06 on ("1e+06",
// "2.5e-05"); "+Inf", "-Inf", "NaN".
void AppendFloat(std::string& out, double v);

}  // namespace ovrin::prom
