/* The plug-in entry: the controller table for ABI version 2. */
#include "plugin_entry.h"
#include "serial.h"

#define SERIAL_ABI_VERSION 2u

CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out) {
  (void)host;
  /* Only ABI version 2 gets a table, and a NULL out is refused. The host record is not kept here,
     because serial_create receives it again. */
  if (out == NULL || abi_version != SERIAL_ABI_VERSION) return -1;
  plugin_api_prepare(out, abi_version, CORVANE_CAPABILITY_CONTROLLER);
  CorvaneControllerApi* table = &out->controller;
  /* Each slot points at a serial_* function. The host then calls these with the handle that
     serial_create stored. */
  table->create = serial_create;
  table->destroy = serial_destroy;
  table->validate = serial_validate;
  table->init = serial_init;
  table->get_device_info = serial_get_device_info;
  table->get_output_count = serial_get_output_count;
  table->get_output = serial_get_output;
  table->update = serial_update;
  table->set_output_leds_count = serial_set_output_leds_count;
  table->update_output = serial_update_output;
  table->disconnect = serial_disconnect;
  return 0;
}
