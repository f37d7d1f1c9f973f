// A library that test plug-ins (TEST_PLUGIN_MID) need by its soname,
// libtest_plugin_mid.so, built twice: alone, and (TEST_MID_NEEDS_DEP)
// needing libtest_plugin_dep.so.1 itself, through a run path of
// $ORIGIN/lib:$ORIGIN. vorn_test_plugin_mid returns 7, which the plug-in's
// "init" expects: the build that needs the dependency returns what the
// dependency's vorn_test_plugin_neighbour does (7 in its version 1 only).
#ifdef TEST_MID_NEEDS_DEP
extern "C" int vorn_test_plugin_neighbour();
#endif

extern "C" __attribute__((visibility("default"))) int vorn_test_plugin_mid() {
#ifdef TEST_MID_NEEDS_DEP
  return vorn_test_plugin_neighbour();
#else
  return 7;
#endif
}
