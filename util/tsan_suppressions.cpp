// Built into every program of a ThreadSanitizer build (BRIVET_SANITIZE=thread).
// The HTTP library comes precompiled from the distribution, without TSan
// instrumentation: its internal synchronisation is invisible to TSan, so the
// memcpy/memcmp it does on its own per-connection buffers show up as races.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n";
}
