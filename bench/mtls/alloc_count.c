/*
 * Counts heap allocations of the process it is preloaded into, for
 * scripts/bench-mtls.sh: every malloc, calloc, realloc that allocates anew,
 * aligned allocation (operator new ends in malloc). The running total sits
 * in the first 8 bytes of the file ALLOC_COUNT_FILE names (created by the
 * caller, at least 8 bytes long), so that a reader takes it while the
 * process runs. A forked child writes to the same file: count one process.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static _Atomic uint64_t* counter;
static _Atomic uint64_t before_start;

__attribute__((constructor)) static void open_counter(void) {
	const char* path = getenv("ALLOC_COUNT_FILE");
	if (path == NULL) return;
	int fd = open(path, O_RDWR);
	if (fd < 0) return;
	void* p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (p != MAP_FAILED) counter = p;
}

static void count(void) {
	if (counter != NULL) atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
	else atomic_fetch_add_explicit(&before_start, 1, memory_order_relaxed);
}

void* malloc(size_t n) {
	count();
	return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
	count();
	return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
	if (p == NULL || n > 0) count();
	return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
	count();
	return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
	count();
	return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
	count();
	void* p = __libc_memalign(align, n);
	if (p == NULL) return 12; /* ENOMEM */
	*out = p;
	return 0;
}
