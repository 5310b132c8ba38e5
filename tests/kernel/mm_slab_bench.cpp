/* Cost of the allocation and free fast paths. */
#include <varno/ktest.h>
#include <varno/slab.h>

// Times back-to-back allocate and free pairs, through kmalloc at two sizes and through a cache of
// its own, and reports the mean nanoseconds per pair.
static constexpr int ITERATIONS = 100000;

static void bench_kmalloc(const struct kbench *b, size_t size)
{
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ITERATIONS; i++) {
		void *p = kmalloc(size, GFP_KERNEL);
		kfree(p);
	}
	// Whole-number division drops the fraction: 2,550,000 ns over 100,000 rounds reports 25. The
	// loop's own cost is included.
	kbench_report(b, "ns/pair", (kbench_clock_ns() - start) / ITERATIONS);
}

static void bench_kmalloc_64(const struct kbench *b) { bench_kmalloc(b, 64); }
// Still a slab size class: kmalloc leaves the slab caches only above 8192 bytes.
static void bench_kmalloc_4096(const struct kbench *b) { bench_kmalloc(b, 4096); }
KBENCH(kmalloc_kfree_64, bench_kmalloc_64);
KBENCH(kmalloc_kfree_4096, bench_kmalloc_4096);

static void bench_cache(const struct kbench *b)
{
	// Unmergeable, so no other cache's objects share its slabs; made before the clock starts, so
	// setup is not timed.
	struct kmem_cache *s = kmem_cache_create("kbench_objs", 128, 0, SLAB_UNMERGEABLE, nullptr);
	if (!s)
		return;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ITERATIONS; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		kmem_cache_free(s, p);
	}
	kbench_report(b, "ns/pair", (kbench_clock_ns() - start) / ITERATIONS);
	kmem_cache_destroy(s);
}
KBENCH(kmem_cache_alloc_free, bench_cache);
