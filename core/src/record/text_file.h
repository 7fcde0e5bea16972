#pragma once

// Reading a whole file that must be UTF-8 text (configuration files, manifests, translations).

#include <expected>
#include <filesystem>
#include <string>

namespace record {

// The whole file as UTF-8 text; the OS error text ("No such file or directory (os error 2)"), or
// "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace record
