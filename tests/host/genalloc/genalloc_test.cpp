/*
 * Checks the pool allocator by comparing the addresses it returns and its avail count with values
 * worked out by hand. Each test creates a pool, adds address ranges to it and then allocates and
 * frees; the placement functions are also called directly on small bitmaps. The addresses are
 * plain numbers that the tests never dereference. The kernel's gen_pool_destroy expects a pool
 * with nothing allocated, so tests give back what they took before the wrapper destroys the pool.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/genalloc.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

// Counts calls of the host warning slow path across the whole program, so a test compares it with
// a value read beforehand.
extern std::atomic<int> fake_warnings;

namespace {

// Must not be 0, because a returned address of 0 means that the allocation failed.
constexpr unsigned long BASE = 0x100000;

struct Pool {
	struct gen_pool *p;
	// The order is the base-2 logarithm of the unit size, so 5 gives 32-byte units; -1 names no
	// preferred memory node.
	explicit Pool(int order) : p(gen_pool_create(order, -1)) {}
	~Pool()
	{
		if (p)
			gen_pool_destroy(p);
	}
};

TEST(Genalloc, UnitsAndAvail)
{
	Pool pool(5);
	ASSERT_NE(nullptr, pool.p);
	// Size and avail count the bytes as given, not rounded down to units: 1000 is 31 * 32 + 8,
	// which is why a full pool still reports 8.
	ASSERT_EQ(0, gen_pool_add_virt(pool.p, BASE, 0x9000, 1000, -1));
	EXPECT_EQ(1000u, gen_pool_size(pool.p));
	EXPECT_EQ(0UL, gen_pool_alloc(pool.p, 0)); /* size 0: nothing */
	EXPECT_EQ(1000u, gen_pool_avail(pool.p));

	const unsigned long a = gen_pool_alloc(pool.p, 1);
	EXPECT_EQ(BASE, a);
	EXPECT_EQ(968u, gen_pool_avail(pool.p)); /* one 32-byte unit */

	/* 31 whole units fit; the 8 bytes past the last unit are never handed out. */
	std::vector<unsigned long> got;
	for (unsigned long addr; (addr = gen_pool_alloc(pool.p, 32)) != 0;)
		got.push_back(addr);
	// One of the 31 units is already held by a, so the loop gets units 1 to 30.
	EXPECT_EQ(30u, got.size());
	EXPECT_EQ(BASE + 30 * 32, got.back());
	EXPECT_EQ(8u, gen_pool_avail(pool.p));

	// Freeing rounds the size up as allocating does, so the size passed must cover the same units:
	// 1 byte stands for one unit, 33 bytes for two.
	gen_pool_free(pool.p, a, 1);
	for (unsigned long addr : got)
		gen_pool_free(pool.p, addr, 32);
	EXPECT_EQ(1000u, gen_pool_avail(pool.p));
	/* A request larger than one unit takes whole units. */
	EXPECT_EQ(BASE, gen_pool_alloc(pool.p, 33));
	EXPECT_EQ(1000u - 64, gen_pool_avail(pool.p));
	gen_pool_free(pool.p, BASE, 33);
}

TEST(Genalloc, ChunksAndLookups)
{
	Pool pool(4);
	ASSERT_EQ(0, gen_pool_add_virt(pool.p, BASE, 0x5000, 256, -1));
	ASSERT_EQ(0, gen_pool_add_virt(pool.p, BASE + 0x1000, 0x8000, 128, -1));
	EXPECT_EQ(384u, gen_pool_size(pool.p));

	// The result is the chunk's physical start plus the offset into the chunk: 0x8000 + 17 =
	// 0x8011. BASE + 255 is the last byte of its chunk, and addresses outside both chunks give -1.
	struct Case { unsigned long addr; phys_addr_t phys; } cases[] = {
		{ BASE, 0x5000 }, { BASE + 255, 0x50ff }, { BASE + 256, (phys_addr_t)-1 },
		{ BASE + 0x1000 + 17, 0x8011 }, { BASE - 1, (phys_addr_t)-1 }, { 0, (phys_addr_t)-1 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.phys, gen_pool_virt_to_phys(pool.p, c.addr)) << c.addr;

	// The whole range has to lie in one chunk: 100 bytes from offset 200 would end at 300, past
	// the 256 there are.
	struct RCase { unsigned long start; size_t size; bool in; } rcases[] = {
		{ BASE, 256, true }, { BASE, 257, false }, { BASE + 200, 100, false },
		{ BASE + 0x1000, 128, true }, { BASE + 0x2000, 1, false },
	};
	for (const auto &c : rcases)
		EXPECT_EQ(c.in, addr_in_gen_pool(pool.p, c.start, c.size)) << c.start << "+" << c.size;

	/* The newest chunk is searched first. */
	dma_addr_t dma = 0;
	void *v = gen_pool_dma_alloc(pool.p, 16, &dma);
	EXPECT_EQ((void *)(BASE + 0x1000), v);
	EXPECT_EQ(0x8000u, dma);
	/* A chunk whose avail is too small is passed over. */
	EXPECT_EQ(BASE, gen_pool_alloc(pool.p, 200));
	EXPECT_EQ(nullptr, gen_pool_dma_alloc(nullptr, 16, &dma));

	int chunks = 0;
	// The lambda captures nothing, so it converts to the plain function pointer the call takes;
	// the counter travels through the void pointer.
	gen_pool_for_each_chunk(pool.p, [](struct gen_pool *, struct gen_pool_chunk *, void *d) { ++*(int *)d; }, &chunks);
	EXPECT_EQ(2, chunks);
	gen_pool_free(pool.p, (unsigned long)v, 16);
	gen_pool_free(pool.p, BASE, 200);
	EXPECT_EQ(384u, gen_pool_avail(pool.p));
}

TEST(Genalloc, AllocationFailures)
{
	{
		// With 0 the first slab allocation in this scope fails. The braces end the guard before
		// the next pool is created, which has to succeed.
		SlabHostFailAfter fail(0);
		EXPECT_EQ(nullptr, gen_pool_create(4, -1));
	}
	Pool pool(4);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(-ENOMEM, gen_pool_add_virt(pool.p, BASE, 0, 4096, -1));
	}
	// The failed add must leave no half-registered chunk behind.
	EXPECT_EQ(0u, gen_pool_size(pool.p));
	EXPECT_EQ(0UL, gen_pool_alloc(pool.p, 16));
}

/* Placement functions on a 16-unit map: X = used, . = free. */
unsigned long map_of(const char *pattern)
{
	// The leftmost character is bit 0: "X..XX" sets bits 0, 3 and 4, which is 25.
	unsigned long m = 0;
	for (int i = 0; pattern[i]; i++)
		if (pattern[i] == 'X')
			m |= 1UL << i;
	return m;
}

TEST(Genalloc, Placement)
{
	Pool pool(4); /* unit 16 bytes */
	// Alignment and offset are given in bytes and turned into units through the pool's order: 64
	// bytes are 4 units, while 20 is no multiple of 16 and so names no unit.
	genpool_data_align align64 = { 64 };
	genpool_data_fixed fixed4 = { 4 * 16 }, fixed6 = { 6 * 16 }, odd = { 20 };
	struct Case {
		const char *name;
		genpool_algo_t algo;
		void *data;
		const char *map;
		unsigned int nr;
		unsigned long expect; /* 16 (the size): no room */
	} cases[] = {
		{ "first fit", gen_pool_first_fit, nullptr, "X..XX...........", 2, 1 },
		{ "first fit skips small gap", gen_pool_first_fit, nullptr, "X..XX...........", 3, 5 },
		{ "aligned to 64 bytes", gen_pool_first_fit_align, &align64, "X...............", 1, 4 },
		{ "order aligned 3 -> 4", gen_pool_first_fit_order_align, nullptr, "X...............", 3, 4 },
		{ "order aligned 1", gen_pool_first_fit_order_align, nullptr, "X...............", 1, 1 },
		{ "best fit 2 of 5,2,3", gen_pool_best_fit, nullptr, ".....X..X...XXXX", 2, 6 },
		{ "best fit 3 of 5,2,3", gen_pool_best_fit, nullptr, ".....X..X...XXXX", 3, 9 },
		{ "best fit 4 of 5,2,3", gen_pool_best_fit, nullptr, ".....X..X...XXXX", 4, 0 },
		{ "best fit none", gen_pool_best_fit, nullptr, ".....X..X...XXXX", 6, 16 },
		{ "best fit earliest of equals", gen_pool_best_fit, nullptr, "X..X..X.........", 2, 1 },
		{ "fixed free", gen_pool_fixed_alloc, &fixed4, "X...............", 2, 4 },
		{ "fixed in use", gen_pool_fixed_alloc, &fixed6, "......X.........", 2, 16 },
		{ "fixed run overlaps", gen_pool_fixed_alloc, &fixed4, ".....X..........", 2, 16 },
	};
	for (const Case &c : cases) {
		// Each case gets a fresh map. The functions return a unit index, not an address, and the
		// free runs of the best-fit map start at 0, 6 and 9.
		unsigned long map[1] = { map_of(c.map) };
		unsigned long r = c.algo(map, 16, 0, c.nr, c.data, pool.p);
		// Any index at or past the map size means no room, so the exact value is not compared.
		if (c.expect >= 16)
			EXPECT_GE(r, 16u) << c.name;
		else
			EXPECT_EQ(c.expect, r) << c.name;
	}

	unsigned long map[1] = { 0 };
	const int warnings = fake_warnings;
	EXPECT_GE(gen_pool_fixed_alloc(map, 16, 0, 1, &odd, pool.p), 16u);
	EXPECT_EQ(warnings + 1, fake_warnings.load());

	/* Through the pool: the algorithm and its data are used, null restores first fit. */
	ASSERT_EQ(0, gen_pool_add_virt(pool.p, BASE, 0, 256, -1));
	EXPECT_EQ(BASE, gen_pool_alloc(pool.p, 16));
	gen_pool_set_algo(pool.p, gen_pool_first_fit_order_align, nullptr);
	// 48 bytes are 3 units, aligned as 4, so units 1 to 3 stay free and the next first fit returns
	// unit 1.
	EXPECT_EQ(BASE + 4 * 16, gen_pool_alloc(pool.p, 48));
	gen_pool_set_algo(pool.p, nullptr, nullptr);
	EXPECT_EQ(BASE + 16, gen_pool_alloc(pool.p, 16));
	// One call frees two neighbouring 16-byte allocations, since the pool tracks units and not
	// allocations.
	gen_pool_free(pool.p, BASE, 32);
	gen_pool_free(pool.p, BASE + 64, 48);
}

/* Threads allocate and free runs concurrently: no unit is ever handed out twice. */
TEST(Genalloc, StressNoOverlap)
{
	constexpr unsigned long UNITS = 512;
	Pool pool(3);
	ASSERT_EQ(0, gen_pool_add_virt(pool.p, BASE, 0, UNITS * 8, -1));
	// Holds the thread that has each unit, or -1 when it is free.
	std::unique_ptr<std::atomic<int>[]> owner(new std::atomic<int>[UNITS]);
	for (unsigned long i = 0; i < UNITS; i++)
		owner[i] = -1;
	std::atomic<int> overlaps{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&, t] {
			std::vector<std::pair<unsigned long, size_t>> held;
			for (int i = 0; i < 5000; i++) {
				// Two passes of three allocate, up to 8 runs per thread. Eight threads with 8 runs
				// of at most 5 units hold no more than 320 of the 512 units.
				if (held.size() < 8 && i % 3 != 2) {
					const size_t size = (size_t)((i * 7 + t) % 40 + 1);
					const unsigned long a = gen_pool_alloc(pool.p, size);
					if (!a)
						continue;
					const unsigned long u0 = (a - BASE) / 8, n = (size + 7) / 8;
					for (unsigned long u = u0; u < u0 + n; u++) {
						// Set anew for each unit, because a failed exchange overwrites it with the
						// owner it found.
						int expected = -1;
						if (!owner[u].compare_exchange_strong(expected, t))
							overlaps++;
					}
					held.emplace_back(a, size);
				} else if (!held.empty()) {
					auto [a, size] = held.back();
					held.pop_back();
					const unsigned long u0 = (a - BASE) / 8, n = (size + 7) / 8;
					// The marks must be cleared before the free: afterwards another thread may get
					// these units at once and would count a false overlap.
					for (unsigned long u = u0; u < u0 + n; u++)
						owner[u] = -1;
					gen_pool_free(pool.p, a, size);
				}
			}
			// Returns what is still held, so that avail can come back to the full size after the
			// joins.
			for (auto [a, size] : held) {
				const unsigned long u0 = (a - BASE) / 8, n = (size + 7) / 8;
				for (unsigned long u = u0; u < u0 + n; u++)
					owner[u] = -1;
				gen_pool_free(pool.p, a, size);
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(0, overlaps.load());
	EXPECT_EQ(UNITS * 8, gen_pool_avail(pool.p));
}

} // namespace
