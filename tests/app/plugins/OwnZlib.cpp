// A build of zlib's libz.so.1 of a plug-in's own, shipped beside it, that
// needs a library of its own too (libtest_plugin_dep.so.1, beside it,
// through a run path of $ORIGIN). It defines only what the test plug-in
// (TEST_PLUGIN_ZLIB) calls. Where the program has the system's zlib loaded,
// the loader takes that one in its place, and neither this build nor the
// library it needs is loaded there.
#include <zlib.h>

extern "C" int vorn_test_plugin_neighbour();

extern "C" __attribute__((visibility("default"))) const char* zlibVersion(void) {
  return vorn_test_plugin_neighbour() == 7 ? ZLIB_VERSION : "0";
}
