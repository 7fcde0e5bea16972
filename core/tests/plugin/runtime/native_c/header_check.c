/* Compiled as C11: the interface header and its layout assertions hold in C too. */
#include "corvane/corvane_plugin.h"

size_t corvane_header_check_size(void) { return sizeof(CorvanePluginApi) + sizeof(CorvaneHostApi); }
