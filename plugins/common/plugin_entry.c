/*
 * Builds the record a plug-in returns: plugin_api_prepare zeroes it and writes sizes, version and
 * capabilities, then plugin_api_fill_effect copies in an effect table.
 */
#include "plugin_entry.h"

#include <string.h>

void plugin_api_prepare(CorvanePluginApi* out, uint32_t abi_version, uint32_t capabilities) {
  memset(out, 0, sizeof *out);
  out->size = CORVANE_PLUGIN_API_SIZE;
  out->abi_version = abi_version;
  out->capabilities = capabilities;
  out->effect.size = CORVANE_EFFECT_API_SIZE;
  out->controller.size = CORVANE_CONTROLLER_API_SIZE;
  out->extension.size = CORVANE_EXTENSION_API_SIZE;
}

void plugin_api_fill_effect(CorvanePluginApi* out, uint32_t abi_version, const CorvaneEffectApi* functions) {
  plugin_api_prepare(out, abi_version, CORVANE_CAPABILITY_EFFECT);
  out->effect = *functions;
  /* The copy above also brought the caller's size field, so it is written again after the copy. */
  out->effect.size = CORVANE_EFFECT_API_SIZE;
}
