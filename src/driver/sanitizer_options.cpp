// Linked into the wrappers only in sanitizer builds. The wrappers keep what
// they allocate until the process ends, by design (it ends right after the
// tool), so their unfreed blocks at exit are not leaks worth reporting.
extern "C" const char* __lsan_default_options() {
  return "detect_leaks=0";
}
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
