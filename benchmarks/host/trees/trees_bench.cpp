/*
 * The red-black tree against std::map (1M nodes: insert, lookup, erase), and
 * radix-tree and IDR lookups in ns/op against std::unordered_map.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "host_prefix.h"
#include <varno/rbtree.h>
#include <varno/radix-tree.h>
#include <varno/idr.h>
#include "host_unprefix.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The tree links the embedded rb member, and rb_entry gets back from it to the enclosing Node. The
// tree owns no memory: a Node must stay at its address while linked.
struct Node {
	struct rb_node rb;
	long key;
};

// The generator's output is fixed by the seed, so equal n and seed give both containers the same
// keys. Shifting right by one clears the top bit, which keeps each key non-negative as a 64-bit
// long.
std::vector<long> keys(size_t n, unsigned seed)
{
	std::mt19937_64 rng(seed);
	std::vector<long> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (long)(rng() >> 1);
	return v;
}

void rb_insert(struct rb_root *root, Node *node)
{
	// link is the address of the child pointer being followed, so the empty slot it ends on can be
	// filled without asking which side it was, or whether the tree was empty.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal keys go right, so duplicates are all kept.
		link = node->key < rb_entry(parent, Node, rb)->key ? &parent->rb_left : &parent->rb_right;
	}
	// The node has to be linked into its slot before rb_insert_color can rebalance from it.
	rb_link_node(&node->rb, parent, link);
	rb_insert_color(&node->rb, root);
}

Node *rb_find(struct rb_root *root, long key)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		Node *x = rb_entry(n, Node, rb);
		if (key < x->key)
			n = n->rb_left;
		else if (key > x->key)
			n = n->rb_right;
		else
			return x;
	}
	return nullptr;
}

/* One full cycle over n keys; returns ns per node. */
double rbtree_cycle(const std::vector<long> &k)
{
	// Sized before the clock starts and never resized, because the tree holds pointers into the
	// elements.
	std::vector<Node> nodes(k.size());
	struct rb_root root = RB_ROOT;
	long found = 0;
	auto t0 = clock_type::now();
	for (size_t i = 0; i < k.size(); i++) {
		nodes[i].key = k[i];
		rb_insert(&root, &nodes[i]);
	}
	for (long key : k)
		found += rb_find(&root, key) != nullptr;
	// Erases through the node itself, with no search by key.
	for (auto &n : nodes)
		rb_erase(&n.rb, &root);
	auto t1 = clock_type::now();
	benchmark::DoNotOptimize(found);
	// k must not be empty, as its size is the divisor.
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)k.size();
}

double map_cycle(const std::vector<long> &k)
{
	std::vector<Node> nodes(k.size());
	std::map<long, Node *> m;
	long found = 0;
	auto t0 = clock_type::now();
	// emplace allocates a map node per key inside the timed span, and ignores a key already
	// present.
	for (size_t i = 0; i < k.size(); i++)
		m.emplace(k[i], &nodes[i]);
	for (long key : k)
		found += m.find(key) != m.end();
	// Erasing by key searches the tree again for each one; this also empties the map before the
	// clock stops.
	for (long key : k)
		m.erase(key);
	auto t1 = clock_type::now();
	benchmark::DoNotOptimize(found);
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)k.size();
}

void BM_varno_rbtree_1M(benchmark::State &state)
{
	// 1 << 20 is 1048576 keys, made outside the measured loop with the same seed as the other tree
	// benchmark.
	auto k = keys(1 << 20, 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(rbtree_cycle(k));
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)k.size());
}

void BM_std_map_1M(benchmark::State &state)
{
	auto k = keys(1 << 20, 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(map_cycle(k));
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)k.size());
}

// One iteration is already a full cycle over a million nodes, so the count is fixed at 3 instead
// of being left to the library to choose.
BENCHMARK(BM_varno_rbtree_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_std_map_1M)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr size_t LOOKUP_ITEMS = 1 << 16;

double radix_lookup_ns(std::vector<unsigned long> &order)
{
	struct radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	// The stored value (i + 1) << 2 is a number, never dereferenced: 4 for index 0, so no entry is
	// null, and its two low bits are clear.
	for (unsigned long i = 0; i < LOOKUP_ITEMS; i++)
		radix_tree_insert(&root, i, (void *)((i + 1) << 2));
	unsigned long sum = 0;
	// Only the lookups are timed: 16 passes over 65536 indices make 1048576, the divisor used
	// below.
	auto t0 = clock_type::now();
	for (int rep = 0; rep < 16; rep++)
		for (unsigned long i : order)
			sum += (unsigned long)radix_tree_lookup(&root, i);
	auto t1 = clock_type::now();
	benchmark::DoNotOptimize(sum);
	// Emptied by hand, as the root has no destructor to release what the inserts allocated.
	for (unsigned long i = 0; i < LOOKUP_ITEMS; i++)
		radix_tree_delete(&root, i);
	// Waits for pending RCU callbacks, so that frees deferred by the deletions do not spill into a
	// later measurement.
	rcu_barrier();
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (16.0 * (double)order.size());
}

double idr_lookup_ns(std::vector<unsigned long> &order)
{
	struct idr idr;
	idr_init(&idr);
	// The lookups below use i as the ID, which relies on a fresh IDR handing out 0, 1, 2 and so on
	// from a start of 0; an end of 0 sets no upper limit.
	for (unsigned long i = 0; i < LOOKUP_ITEMS; i++)
		idr_alloc(&idr, (void *)((i + 1) << 2), 0, 0, GFP_KERNEL);
	unsigned long sum = 0;
	auto t0 = clock_type::now();
	for (int rep = 0; rep < 16; rep++)
		for (unsigned long i : order)
			sum += (unsigned long)idr_find(&idr, (int)i);
	auto t1 = clock_type::now();
	benchmark::DoNotOptimize(sum);
	idr_destroy(&idr);
	rcu_barrier();
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (16.0 * (double)order.size());
}

double unordered_lookup_ns(std::vector<unsigned long> &order)
{
	// Every index in order must be below LOOKUP_ITEMS, since the result of find is dereferenced
	// without comparing it with end().
	std::unordered_map<unsigned long, void *> m;
	for (unsigned long i = 0; i < LOOKUP_ITEMS; i++)
		m[i] = (void *)((i + 1) << 2);
	unsigned long sum = 0;
	auto t0 = clock_type::now();
	for (int rep = 0; rep < 16; rep++)
		for (unsigned long i : order)
			sum += (unsigned long)m.find(i)->second;
	auto t1 = clock_type::now();
	benchmark::DoNotOptimize(sum);
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (16.0 * (double)order.size());
}

std::vector<unsigned long> random_order()
{
	std::vector<unsigned long> v(LOOKUP_ITEMS);
	for (unsigned long i = 0; i < LOOKUP_ITEMS; i++)
		v[i] = i;
	// A fixed seed gives the same permutation on every call, so the three containers are probed in
	// the same order.
	std::shuffle(v.begin(), v.end(), std::mt19937(5));
	return v;
}

void BM_varno_radix_tree_lookup(benchmark::State &state)
{
	auto order = random_order();
	for (auto _ : state)
		state.counters["ns_per_op"] = radix_lookup_ns(order);
}

void BM_varno_idr_find(benchmark::State &state)
{
	auto order = random_order();
	for (auto _ : state)
		state.counters["ns_per_op"] = idr_lookup_ns(order);
}

void BM_std_unordered_map_find(benchmark::State &state)
{
	auto order = random_order();
	for (auto _ : state)
		state.counters["ns_per_op"] = unordered_lookup_ns(order);
}

BENCHMARK(BM_varno_radix_tree_lookup)->Iterations(3);
BENCHMARK(BM_varno_idr_find)->Iterations(3);
BENCHMARK(BM_std_unordered_map_find)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
	// Both set-up calls come before anything that inserts into a radix tree or an IDR, the
	// benchmarks included.
	radix_tree_init();
	idr_init_cache();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	/* Time of the kernel's container over the reference: below 1 means it is faster. */
	auto k = keys(1 << 20, 2);
	// Both cycles get the same key vector, the red-black tree first.
	double rb = rbtree_cycle(k), map = map_cycle(k);
	std::printf("rbtree 1M insert+lookup+erase: %.1f ns/node, std::map: %.1f ns/node\n", rb, map);
	// For example, 600 ns against 800 ns prints 0.75.
	std::printf("ratio rbtree/std_map: %.2f\n", rb / map);
	auto order = random_order();
	double radix = radix_lookup_ns(order), idr = idr_lookup_ns(order), um = unordered_lookup_ns(order);
	std::printf("lookup of %zu keys: radix tree %.1f ns/op, idr %.1f ns/op, std::unordered_map %.1f ns/op\n",
		    LOOKUP_ITEMS, radix, idr, um);
	std::printf("ratio radix_tree_lookup/unordered_map: %.2f\n", radix / um);
	std::printf("ratio idr_find/unordered_map: %.2f\n", idr / um);
	return 0;
}
