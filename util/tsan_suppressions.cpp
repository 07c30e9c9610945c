// Built into every program of a ThreadSanitizer build (BRIVET_SANITIZE=thread).
// The HTTP library comes precompiled from the distribution, without TSan
// instrumentation: its internal synchronisation is invisible to TSan.
// - called_from_lib: the memcpy/memcmp it does on its own per-connection
//   buffers show up as races.
// - _BracketMatcher: the client's response-line parser keeps a function-local
//   static std::regex inside the library; the thread that builds it and a
//   later thread that matches with it are ordered by the static's guard,
//   whose fast path the library checks without instrumentation.
// No suppression names the library as a whole: every handler runs below its
// frames, so that would hide races in our own handlers.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:std::__detail::_BracketMatcher\n";
}
