/* Filling the record that corvane_plugin_get_api hands back: every file writes the whole record,
 * with the size field of each table and NULL in the slots of the kinds it does not implement. */
#ifndef CORVANE_PLUGIN_ENTRY_H
#define CORVANE_PLUGIN_ENTRY_H

#include <stdint.h>

#include "corvane/corvane_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zeroes the record and writes its size, the echoed version, the capabilities and the three table
 * sizes; the caller then fills the slots of its own table. */
void plugin_api_prepare(CorvanePluginApi* out, uint32_t abi_version, uint32_t capabilities);

/* The whole record of an effect file: its table of functions (the size field is set here). */
void plugin_api_fill_effect(CorvanePluginApi* out, uint32_t abi_version, const CorvaneEffectApi* functions);

#ifdef __cplusplus
}
#endif

#endif
