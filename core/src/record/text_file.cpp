/*
 * Reads a file's bytes and refuses them unless they are valid UTF-8; a read error is passed
 * through unchanged.
 */
#include "record/text_file.h"

#include "record/error.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace record {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = util::read_file_bytes(path);
  if (bytes && !util::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace record
