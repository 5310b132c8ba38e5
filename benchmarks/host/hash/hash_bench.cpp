/*
 * The kernel's heap sort against std::sort on a million integers, and hash
 * table lookups of present keys against std::unordered_map.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/rhashtable.h>
#include <varno/sort.h>
#include "host_unprefix.h"

namespace {

// Measures the same work twice, once through the kernel's routine and once through the standard
// library's. The registered benchmarks run first, then main times the pairs again by hand and
// prints their ratios. Sort inputs come from a fixed seed, so both sorts see the same numbers. The
// lookup functions share one set of tables, built on first use, and walk the same list of probe
// keys.
constexpr size_t SORT_N = 1 << 20;
constexpr int TABLE_N = 100000;
constexpr int LOOKUPS = 1 << 16;

// The same n and seed give the same numbers on every call. The cast maps the upper half of the
// generator's 32-bit range to negative ints, so both signs occur.
std::vector<int> random_ints(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::vector<int> v(n);
	for (int &x : v)
		x = (int)rng();
	return v;
}

int cmp_int(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	// Comparing twice avoids the overflow that x - y would have for values far apart. For 3 and 5
	// it gives 0 - 1 = -1, and for equal values 0.
	return (x > y) - (x < y);
}

void BM_varno_sort(benchmark::State &state)
{
	const std::vector<int> input = random_ints(SORT_N, 1);
	for (auto _ : state) {
		// Each iteration needs unsorted data again, and the copy that provides it stays out of the
		// measured time.
		state.PauseTiming();
		std::vector<int> v = input;
		state.ResumeTiming();
		sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
		benchmark::DoNotOptimize(v.data());
	}
}

void BM_std_sort(benchmark::State &state)
{
	const std::vector<int> input = random_ints(SORT_N, 1);
	for (auto _ : state) {
		state.PauseTiming();
		std::vector<int> v = input;
		state.ResumeTiming();
		std::sort(v.begin(), v.end());
		benchmark::DoNotOptimize(v.data());
	}
}

// The table links objects through the embedded node, so an Obj must stay at its address while it
// is in the table.
struct Obj {
	int key;
	rhash_head node;
	int value;
};

// Tells the table where key and node lie within an Obj. The inserts and lookups must be given the
// same parameters as rhashtable_init.
constexpr rhashtable_params PARAMS = {
	.key_len = sizeof(int),
	.key_offset = offsetof(Obj, key),
	.head_offset = offsetof(Obj, node),
	.automatic_shrinking = true,
};

/* Both containers filled with the same keys, and a lookup order. */
struct Tables {
	rhashtable ht;
	std::vector<Obj> objs;
	std::unordered_map<int, Obj *> map;
	std::vector<int> probes;

	// The objects are allocated at full size up front, as both containers keep pointers into the
	// vector and a reallocation would leave them dangling.
	Tables() : objs(TABLE_N)
	{
		rhashtable_init(&ht, &PARAMS);
		std::vector<int> keys = random_ints(TABLE_N, 2);
		for (int i = 0; i < TABLE_N; i++) {
			objs[i].key = keys[i];
			objs[i].value = i;
			// Random keys can repeat. The insert then returns nonzero and the map is skipped too,
			// so both containers keep the first object with that key.
			if (rhashtable_lookup_insert_fast(&ht, &objs[i].node, PARAMS) == 0)
				map.emplace(keys[i], &objs[i]);
		}
		// Inserts can queue a resize of the table on this workqueue; waiting for it keeps that
		// work out of the lookup timings.
		flush_workqueue(system_wq);
		std::mt19937 rng(3);
		// Probes are drawn from the inserted keys, so the lookups are meant to hit and their
		// results are used without a null test.
		for (int i = 0; i < LOOKUPS; i++)
			probes.push_back(keys[rng() % TABLE_N]);
	}
};

Tables &tables()
{
	// Built by the first call and then shared by all lookup functions, in place, since the
	// containers point into it.
	static Tables t;
	return t;
}

/* Lookups inside one read-side section, as a kernel reader walking a batch does. */
long varno_lookups()
{
	Tables &t = tables();
	long sum = 0;
	// rhashtable_lookup leaves the read-side section to its caller, and it must stay open until
	// the found object has been read.
	rcu_read_lock();
	for (int k : t.probes)
		sum += ((Obj *)rhashtable_lookup(&t.ht, &k, PARAMS))->value;
	rcu_read_unlock();
	return sum;
}

/* One read-side section per lookup. */
long varno_lookups_fast()
{
	Tables &t = tables();
	long sum = 0;
	// The object is read after the lookup's own section has ended, which relies on nothing here
	// ever removing or freeing one.
	for (int k : t.probes)
		sum += ((Obj *)rhashtable_lookup_fast(&t.ht, &k, PARAMS))->value;
	return sum;
}

// Adds up the same values as the kernel variants, so the work outside the lookup matches too.
long std_lookups()
{
	Tables &t = tables();
	long sum = 0;
	for (int k : t.probes)
		sum += t.map.find(k)->second->value;
	return sum;
}

void BM_varno_rhashtable_lookup(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(varno_lookups());
	// One iteration is a whole pass of 65536 lookups, so 10 iterations count as 655360 items and
	// the reported rate is per lookup.
	state.SetItemsProcessed(int64_t(state.iterations()) * LOOKUPS);
}

void BM_varno_rhashtable_lookup_fast(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(varno_lookups_fast());
	state.SetItemsProcessed(int64_t(state.iterations()) * LOOKUPS);
}

void BM_std_unordered_map_find(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(std_lookups());
	state.SetItemsProcessed(int64_t(state.iterations()) * LOOKUPS);
}

BENCHMARK(BM_varno_sort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_varno_rhashtable_lookup);
BENCHMARK(BM_varno_rhashtable_lookup_fast);
BENCHMARK(BM_std_unordered_map_find);

// Returns the shortest of reps calls in nanoseconds. Taking the minimum also drops a first call
// that had to build the tables.
template <typename F> double best_ns(F fn, int reps)
{
	using clock = std::chrono::steady_clock;
	double best = 1e30;
	for (int i = 0; i < reps; i++) {
		auto t0 = clock::now();
		benchmark::DoNotOptimize(fn());
		auto t1 = clock::now();
		best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
	}
	return best;
}

/*
 * Both sorts timed in turn, round after round, each from a fresh copy of the
 * input made outside the timing, keeping each one's best: a busy machine
 * then slows both alike instead of whichever ran second.
 */
std::pair<double, double> sort_best_ns(const std::vector<int> &input, int rounds)
{
	using clock = std::chrono::steady_clock;
	double best_k = 1e30, best_s = 1e30;
	std::vector<int> v;
	for (int i = 0; i < rounds; i++) {
		// The copy ends before the clock is read, and from the second round on it reuses the
		// vector's storage.
		v = input;
		auto t0 = clock::now();
		sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
		auto t1 = clock::now();
		benchmark::DoNotOptimize(v.data());
		v = input;
		auto t2 = clock::now();
		std::sort(v.begin(), v.end());
		auto t3 = clock::now();
		benchmark::DoNotOptimize(v.data());
		best_k = std::min(best_k, std::chrono::duration<double, std::nano>(t1 - t0).count());
		best_s = std::min(best_s, std::chrono::duration<double, std::nano>(t3 - t2).count());
	}
	return { best_k, best_s };
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	auto [ks, ss] = sort_best_ns(random_ints(SORT_N, 1), 9);
	// Every lookup function makes the same number of lookups per call, so the times can be divided
	// directly: 2 ms over 4 ms prints 0.50.
	double kl = best_ns(varno_lookups, 50), kf = best_ns(varno_lookups_fast, 50);
	double sl = best_ns(std_lookups, 50);
	/* Kernel time over the standard library's: below 1 means the kernel is faster. */
	std::printf("ratio sort/std::sort (1M ints): %.2f\n", ks / ss);
	std::printf("ratio rhashtable_lookup/unordered_map::find: %.2f\n", kl / sl);
	std::printf("ratio rhashtable_lookup_fast/unordered_map::find: %.2f\n", kf / sl);
	return 0;
}
