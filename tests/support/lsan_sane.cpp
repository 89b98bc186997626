// For test programs that scan through SANE's test backend in sanitizer builds. That backend reads
// in a thread of its own, and when a scan is ended while the thread is finishing, the thread is
// stopped with its buffer held: a leak of the backend, reported after SANE has unloaded it, so
// with no name to suppress it by. Allocations of threads that start directly in such unnamed code
// are set aside here; walking the whole stack of every allocation shows where a thread began.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:start_thread\nleak:clone3\n"; }
