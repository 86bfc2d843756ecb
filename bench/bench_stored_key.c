/* The stored-key service of bench_stored_key.h as a C program. */
#include "bench_stored_key.h"
