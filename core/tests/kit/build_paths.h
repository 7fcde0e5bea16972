#pragma once

// Places in the source and build trees that a test program reads (golden files, built plug-ins,
// the built service), by name. A program names its places with corvane_test_paths() in its
// CMakeLists.txt, which generates this function's definition: only that one small file depends on
// where the checkout is, so every other object of the program is the same in any clone.

#include <filesystem>
#include <string_view>

namespace test_support {

// Throws std::invalid_argument for a name that the program's build did not give.
std::filesystem::path build_path(std::string_view name);

}  // namespace test_support
