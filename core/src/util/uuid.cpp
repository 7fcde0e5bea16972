/*
 * Creates random UUIDs and normalizes UUID text through libuuid, always returning the 36-character
 * lower-case hyphenated form.
 */
#include "util/uuid.h"

#include <uuid/uuid.h>

namespace util {

std::string new_uuid_v4() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

std::optional<std::string> normalize_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // uuid_parse reads a null-terminated string, so the view is copied once its length has passed
  // the check.
  const std::string terminated(text);
  uuid_t uuid;
  if (uuid_parse(terminated.c_str(), uuid) != 0) return std::nullopt;
  char out[37];
  uuid_unparse_lower(uuid, out);
  return std::string(out, 36);
}

}  // namespace util
