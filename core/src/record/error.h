#pragma once

// Reader messages and small helpers shared by the document parser and the codecs.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/document.h"

namespace record {

// "<message> at line L column C", or the bare message for a value without a position.
std::string with_position(std::string_view message, Position where);

// "invalid type: <what the node is>, expected <expecting>" at the node's end.
std::string invalid_type(NodeRef node, std::string_view expecting);

// A number literal as a JSON value: an integer when it has no fraction or exponent and fits 64
// bits, otherwise a double.
nlohmann::json number_to_json(std::string_view literal);

// For a number literal that a double cannot hold: whether it is too small (it then reads as zero)
// rather than too large. Decided by the literal's decimal magnitude, whatever its form.
bool is_below_double_range(std::string_view literal);

}  // namespace record
