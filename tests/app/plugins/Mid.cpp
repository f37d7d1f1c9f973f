// A library that test plug-ins (TEST_PLUGIN_MID) need by its soname,
// libtest_plugin_mid.so, built twice: alone, and (TEST_MID_NEEDS_DEP)
// needing libtest_plugin_dep.so.1 itself, through a run path of
// $ORIGIN/lib:$ORIGIN. vorn_test_plugin_mid returns 7, which the plug-in's
// "init" expects: the build that needs the dependency returns what the
// dependency's vorn_test_plugin_neighbour does (7 in its version 1 only).
// A third build (TEST_MID_NEEDS_SQLITE too) needs the dependency by the path
// "$ORIGIN/lib/libtest_plugin_dep.so.1", and the system's SQLite.
#ifdef TEST_MID_NEEDS_DEP
extern "C" int vorn_test_plugin_neighbour();
#endif
#ifdef TEST_MID_NEEDS_SQLITE
#include <sqlite3.h>
#endif

extern "C" __attribute__((visibility("default"))) int vorn_test_plugin_mid() {
#if defined(TEST_MID_NEEDS_SQLITE)
  return sqlite3_libversion_number() > 0 ? vorn_test_plugin_neighbour() : 0;
#elif defined(TEST_MID_NEEDS_DEP)
  return vorn_test_plugin_neighbour();
#else
  return 7;
#endif
}
