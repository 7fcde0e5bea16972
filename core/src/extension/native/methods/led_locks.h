#pragma once

// The native readers of the LED-lock methods' lists.

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/lock/led_lock_manager.h"

namespace plugin::extension::native::methods {

// The elements that are non-negative integers, in order; every other element is passed over.
std::vector<std::size_t> led_indices_from_json(const nlohmann::json& indices);

// One entry per element that is an object ({"index", "r", "g", "b"}, the index defaulting to the
// element's position) or an array of at least three colour values (the position is the index);
// other elements are passed over but still count for the positions. A colour is a non-negative
// integer clamped to 255, anything else 0.
std::vector<manager::LockedColor> led_colors_from_json(const nlohmann::json& colors);

}  // namespace plugin::extension::native::methods
