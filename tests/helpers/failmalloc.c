/* failmalloc: a test-only LD_PRELOAD library that makes the Nth allocation
 * of one thread fail, and counts what that thread allocated and never gave
 * back.
 *
 *   failmalloc_arm(n)          from now on this thread's allocations count;
 *                              the nth of them fails (0: none fails)
 *   failmalloc_disarm(&inj)    stops counting; returns how many blocks
 *                              allocated while armed are still live, and
 *                              sets inj to 1 when a failure was injected
 *   failmalloc_live(b, c, max) those blocks, and the code that allocated each
 *
 * FAILMALLOC_SPARE (environment): shared objects, by part of their file name
 * and colon separated, whose own allocations never fail and are not counted:
 * for libraries known to crash on a failed allocation (GnuTLS's stack: see
 * CMakeLists.txt), so the sweep reaches the code past them.
 *
 * malloc, calloc, realloc, strdup and strndup are interposed; free releases
 * from any thread.  The real allocator is glibc's own __libc_* entry points,
 * so no dlsym is needed (dlsym itself allocates).  Blocks are tracked in a
 * fixed table of mmap'ed memory, never with malloc. */
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);

#define SLOTS (1u << 20)
#define TOMBSTONE ((void *)1)

static __thread int armed;
static __thread long fail_at;
static __thread long seen;
static __thread int injected;

static void **table;
static void **callers; /* for each tracked block, the code that allocated it */
static atomic_long live;
static atomic_flag table_lock = ATOMIC_FLAG_INIT;

static void lock(void)
{
    while (atomic_flag_test_and_set_explicit(&table_lock, memory_order_acquire)) {
    }
}

static void unlock(void)
{
    atomic_flag_clear_explicit(&table_lock, memory_order_release);
}

static size_t slot_of(const void *p)
{
    uintptr_t h = (uintptr_t)p;
    h ^= h >> 17;
    h *= 0xed5ad4bbu;
    return (size_t)(h & (SLOTS - 1));
}

static void track(void *p, void *caller)
{
    if (p == NULL || table == NULL)
        return;
    lock();
    for (size_t i = slot_of(p);; i = (i + 1) & (SLOTS - 1)) {
        if (table[i] == NULL || table[i] == TOMBSTONE) {
            table[i] = p;
            callers[i] = caller;
            atomic_fetch_add(&live, 1);
            break;
        }
    }
    unlock();
}

/* Forgets p; returns 1 when it was tracked. */
static int untrack(void *p)
{
    if (p == NULL || atomic_load(&live) == 0)
        return 0;
    int found = 0;
    lock();
    for (size_t i = slot_of(p); table[i] != NULL; i = (i + 1) & (SLOTS - 1)) {
        if (table[i] == p) {
            table[i] = TOMBSTONE;
            atomic_fetch_sub(&live, 1);
            found = 1;
            break;
        }
    }
    unlock();
    return found;
}

/* The address ranges of the objects FAILMALLOC_SPARE names, found once. */
#define MAX_SPARED 16
static struct {
    uintptr_t start, end;
} spared[MAX_SPARED];
static int n_spared = -1;

static int spare_object(struct dl_phdr_info *info, size_t size, void *names)
{
    (void)size;
    const char *name = info->dlpi_name, *want = names;
    while (*want != '\0' && n_spared < MAX_SPARED) {
        size_t len = strcspn(want, ":");
        for (const char *at = name; len > 0 && *at != '\0'; at++) {
            if (strncmp(at, want, len) != 0)
                continue;
            uintptr_t start = UINTPTR_MAX, end = 0;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
                if (ph->p_type != PT_LOAD)
                    continue;
                uintptr_t lo = info->dlpi_addr + ph->p_vaddr;
                if (lo < start)
                    start = lo;
                if (lo + ph->p_memsz > end)
                    end = lo + ph->p_memsz;
            }
            spared[n_spared].start = start;
            spared[n_spared++].end = end;
            return 0;
        }
        want += len + (want[len] == ':');
    }
    return 0;
}

static int is_spared(const void *caller)
{
    for (int i = 0; i < n_spared; i++)
        if ((uintptr_t)caller >= spared[i].start && (uintptr_t)caller < spared[i].end)
            return 1;
    return 0;
}

/* Whether this allocation, made by the code at caller, is the one to fail. */
static int should_fail(const void *caller)
{
    if (!armed || is_spared(caller))
        return 0;
    seen++;
    if (fail_at > 0 && seen == fail_at) {
        injected = 1;
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void failmalloc_arm(long n)
{
    if (n_spared < 0) {
        /* Here, not in malloc: neither getenv nor dl_iterate_phdr allocates,
         * but the objects must be loaded by now. */
        const char *names = getenv("FAILMALLOC_SPARE");
        n_spared = 0;
        if (names != NULL)
            dl_iterate_phdr(spare_object, (void *)names);
    }
    if (table == NULL) {
        void *m = mmap(NULL, 2 * SLOTS * sizeof(void *), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            callers = (void **)m + SLOTS;
            table = m;
        }
    }
    lock();
    memset(table, 0, SLOTS * sizeof(void *));
    atomic_store(&live, 0);
    unlock();
    fail_at = n;
    seen = 0;
    injected = 0;
    armed = 1;
}

long failmalloc_disarm(int *was_injected)
{
    armed = 0;
    if (was_injected != NULL)
        *was_injected = injected;
    return atomic_load(&live);
}

void *malloc(size_t size)
{
    if (should_fail(__builtin_return_address(0)))
        return NULL;
    void *p = __libc_malloc(size);
    if (armed)
        track(p, __builtin_return_address(0));
    return p;
}

void *calloc(size_t n, size_t size)
{
    if (should_fail(__builtin_return_address(0)))
        return NULL;
    void *p = __libc_calloc(n, size);
    if (armed)
        track(p, __builtin_return_address(0));
    return p;
}

void *realloc(void *old, size_t size)
{
    if (old != NULL && size == 0) {
        untrack(old);
        return __libc_realloc(old, 0);
    }
    if (should_fail(__builtin_return_address(0)))
        return NULL;
    void *p = __libc_realloc(old, size);
    if (p != NULL) {
        /* A block that existed before the window stays its owner's, resized
         * or not; only blocks born in the window are counted. */
        int was_tracked = untrack(old);
        if (was_tracked || (old == NULL && armed))
            track(p, __builtin_return_address(0));
    }
    return p;
}

void free(void *p)
{
    untrack(p);
    __libc_free(p);
}

static void *alloc_for(size_t size, void *caller)
{
    if (should_fail(caller))
        return NULL;
    void *p = __libc_malloc(size);
    if (armed)
        track(p, caller);
    return p;
}

char *strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = alloc_for(n, __builtin_return_address(0));
    if (p != NULL)
        memcpy(p, s, n);
    return p;
}

char *strndup(const char *s, size_t max)
{
    size_t n = strnlen(s, max);
    char *p = alloc_for(n + 1, __builtin_return_address(0));
    if (p != NULL) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

/* Up to max of the blocks still live from the armed window, with the code
 * address that allocated each, for a test to judge and describe them. */
long failmalloc_live(void **blocks, void **allocated_by, long max)
{
    long n = 0;
    lock();
    for (size_t i = 0; table != NULL && i < SLOTS && n < max; i++) {
        if (table[i] != NULL && table[i] != TOMBSTONE) {
            blocks[n] = table[i];
            allocated_by[n++] = callers[i];
        }
    }
    unlock();
    return n;
}
