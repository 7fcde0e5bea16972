#pragma once

// How numbers declared by plug-ins are compared and bounded, shared by every place that checks a
// value against a declaration (effect parameters, controller device settings, their client forms).

#include <algorithm>
#include <cmath>
#include <limits>

namespace util {

// Two numbers name the same select option when they differ by less than the double epsilon.
inline bool same_select_number(double a, double b) {
  return std::fabs(a - b) < std::numeric_limits<double>::epsilon();
}

// `value` clamped into the bounds taken in order, so an inverted declaration never reaches
// std::clamp inverted.
inline double clamp_between(double value, double a, double b) {
  return std::clamp(value, std::min(a, b), std::max(a, b));
}

}  // namespace util
