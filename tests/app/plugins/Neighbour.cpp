// The library that the test plug-in variant TEST_PLUGIN_NEIGHBOUR depends on,
// found next to it.
extern "C" __attribute__((visibility("default"))) int vorn_test_plugin_neighbour() { return 7; }
