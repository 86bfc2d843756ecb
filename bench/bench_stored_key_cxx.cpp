// The stored-key service of bench_stored_key.c as a C++ program.
#include "bench_stored_key.c"
