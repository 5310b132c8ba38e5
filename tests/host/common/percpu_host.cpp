/*
 * Host dynamic per-CPU memory and processor sets, shared by all host tests.
 *
 * The dynamic area is HOST_NR_CPUS copies of one unit, reserved once; an
 * allocation takes 16-byte chunks at the same offset in every copy, so
 * per_cpu_ptr() is "pointer + cpu * unit". Free chunks are poisoned for
 * AddressSanitizer in every copy, so a use after free_percpu() is caught.
 */
#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/percpu.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sanitizer/asan_interface.h>

namespace {

constexpr unsigned long UNIT = 256 * 1024;
constexpr unsigned long CHUNK = 16;
constexpr unsigned long CHUNKS = UNIT / CHUNK;

std::mutex lock;
unsigned short chunk_len[CHUNKS]; /* chunks of the allocation starting here, 0: none */
bool chunk_used[CHUNKS];
int fail_next;
int live;

void ensure_area()
{
	if (host_percpu_base)
		return;
	char *area = (char *)std::aligned_alloc(4096, UNIT * HOST_NR_CPUS);
	if (!area)
		std::abort();
	ASAN_POISON_MEMORY_REGION(area, UNIT * HOST_NR_CPUS);
	host_percpu_unit = UNIT;
	host_percpu_base = area;
}

void poison(unsigned long start, unsigned long n, bool on)
{
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
		char *p = host_percpu_base + cpu * UNIT + start * CHUNK;
		if (on)
			ASAN_POISON_MEMORY_REGION(p, n * CHUNK);
		else
			ASAN_UNPOISON_MEMORY_REGION(p, n * CHUNK);
	}
}

} // namespace

extern "C" {

/* Weak: a test of kernel/smp.cpp links the kernel's own definition. */
[[gnu::weak]] unsigned int nr_cpu_ids = HOST_NR_CPUS;
struct cpumask __cpu_possible_mask = { { (1UL << HOST_NR_CPUS) - 1 } };
struct cpumask __cpu_online_mask = { { (1UL << HOST_NR_CPUS) - 1 } };
struct cpumask __cpu_present_mask = { { (1UL << HOST_NR_CPUS) - 1 } };
struct cpumask __cpu_active_mask = { { (1UL << HOST_NR_CPUS) - 1 } };
cpumask_var_t node_to_cpumask_map[MAX_NUMNODES] = { { { { (1UL << HOST_NR_CPUS) - 1 } } } };

void host_cpus_reset(unsigned int n)
{
	const unsigned long bits = n >= 64 ? ~0UL : (1UL << n) - 1;

	nr_cpu_ids = n;
	for (struct cpumask *m : { &__cpu_possible_mask, &__cpu_online_mask, &__cpu_present_mask,
				   &__cpu_active_mask }) {
		std::memset(m, 0, sizeof(*m));
		m->bits[0] = bits;
	}
	std::memset(node_to_cpumask_map, 0, sizeof(node_to_cpumask_map));
	node_to_cpumask_map[0]->bits[0] = bits;
}

void host_percpu_fail_next(int n)
{
	std::lock_guard<std::mutex> g(lock);
	fail_next = n;
}

int host_percpu_live(void)
{
	std::lock_guard<std::mutex> g(lock);
	return live;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	std::lock_guard<std::mutex> g(lock);
	ensure_area();
	if (fail_next > 0) {
		fail_next--;
		return nullptr;
	}
	if (!size || align > 4096)
		return nullptr;
	const unsigned long n = (size + CHUNK - 1) / CHUNK;
	const unsigned long step = (align > CHUNK ? align : CHUNK) / CHUNK;
	for (unsigned long start = 0; start + n <= CHUNKS; start += step) {
		unsigned long i = 0;
		while (i < n && !chunk_used[start + i])
			i++;
		if (i < n)
			continue;
		for (i = 0; i < n; i++)
			chunk_used[start + i] = true;
		chunk_len[start] = (unsigned short)n;
		poison(start, n, false);
		char *p = host_percpu_base + start * CHUNK;
		for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++)
			std::memset(p + cpu * UNIT, 0, n * CHUNK);
		live++;
		return p;
	}
	return nullptr;
}

void *__alloc_percpu(size_t size, size_t align)
{
	return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	std::lock_guard<std::mutex> g(lock);
	const unsigned long off = (unsigned long)((char *)ptr - host_percpu_base);
	const unsigned long start = off / CHUNK;
	if (!host_percpu_base || off >= UNIT || off % CHUNK || !chunk_len[start])
		std::abort(); /* not from __alloc_percpu, or freed twice */
	const unsigned long n = chunk_len[start];
	for (unsigned long i = 0; i < n; i++)
		chunk_used[start + i] = false;
	chunk_len[start] = 0;
	poison(start, n, true);
	live--;
}

} // extern "C"
