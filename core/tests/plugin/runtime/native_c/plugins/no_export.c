/* A shared library that is not a plug-in: it lacks corvane_plugin_get_api. */
int corvane_test_not_a_plugin(void) { return 0; }
