// Linked into every fuzz target. The fuzz build compiles the sanitizers in their recovering
// form, in which an UndefinedBehaviorSanitizer report is printed and the run goes on: libFuzzer
// then neither stops nor saves the input, and a replay exits 0. Halting on the first report makes
// undefined behaviour a finding like any crash, whatever UBSAN_OPTIONS the caller sets (its
// options come after these and may only add to them).

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}
