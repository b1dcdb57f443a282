// The sanitizers' run-time options, compiled into every program of the
// sanitizer build. An environment variable of the same name still adds to
// them (ASAN_OPTIONS=detect_leaks=0 for a quick look, for one). Each is
// weak, so that a program can give its own (the fuzzers do).

extern "C" {

// Reports go to standard error and end the program with status 1 (not
// through abort, which game mode treats as a GPU reset). Allocations keep
// the fast unwinder: the full one makes the program several times slower.
// Its stacks end in the first library built without frame pointers
// (fontconfig, libsystemd), so a leak suppression names that library.
// Tests preload libraries of their own (an aborting stand-in for a driver),
// which then come before the run time in the list of libraries.
__attribute__((weak)) const char* __asan_default_options() {
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0:"
           "verify_asan_link_order=0";
}

__attribute__((weak)) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((weak)) const char* __lsan_default_options() {
    return "suppressions=" VANTER_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

// Code built for the fuzzers reports every edge here; outside a fuzzer
// nothing listens (the fuzzer's driver has its own).
__attribute__((weak)) void __sanitizer_cov_trace_pc() {}

} // extern "C"
