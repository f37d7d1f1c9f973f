// The font library that Qt's text layout loads keeps a cache it never frees;
// the leak checker of the sanitizer build is told to look past it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
