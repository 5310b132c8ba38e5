/*
 * The tree containers inside the kernel: per-CPU preload pools behind the
 * local locks, node caches from the real allocator, RCU-deferred frees, and
 * the red-black rebalancing built with the kernel's flags.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/idr.h>
#include <varno/radix-tree.h>
#include <varno/rbtree_augmented.h>
#include <varno/interval_tree.h>
#include <varno/timerqueue.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/cpu.h>

namespace {

// The rb node is embedded, so rb_entry steps from a node back to its Item; nothing is allocated
// per insertion.
struct Item {
	struct rb_node rb;
	unsigned long key;
};

constinit Item items[512];

// The state wraps modulo 2^64. The low bits of such a generator repeat with short periods, so only
// the top 31 are returned.
unsigned long next_random(unsigned long *state)
{
	*state = *state * 6364136223846793005UL + 1442695040888963407UL;
	return *state >> 33;
}

/* Black height, or -1 when a red-black rule or a parent link is broken. */
int black_height(struct rb_node *n, struct rb_node *parent)
{
	// An absent child counts as one black level, so a lone black node yields 2, and an empty tree
	// yields 1 rather than an error.
	if (!n)
		return 1;
	if (rb_parent(n) != parent)
		return -1;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
		return -1;
	int l = black_height(n->rb_left, n), r = black_height(n->rb_right, n);
	// A failure on the right alone is caught by the inequality, since l is then positive and r is
	// -1.
	if (l < 0 || l != r)
		return -1;
	return l + (rb_is_black(n) ? 1 : 0);
}

// Equal neighbours pass because keys may repeat; the count catches nodes lost or left behind by
// rebalancing.
bool sorted(struct rb_root *root, unsigned long count)
{
	unsigned long seen = 0, prev = 0;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n), seen++) {
		unsigned long k = rb_entry(n, Item, rb)->key;
		if (seen && k < prev)
			return false;
		prev = k;
	}
	return seen == count;
}

void rbtree_insert_erase(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	// The fixed seed gives the same keys, and so the same tree shapes, on every run.
	unsigned long state = 1;
	for (auto &it : items) {
		it.key = next_random(&state) % 1000;
		// link points at the child slot to fill, not at a node, so an empty root needs no special
		// case. Equal keys go right, which keeps the in-order walk non-decreasing.
		struct rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = it.key < rb_entry(parent, Item, rb)->key ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(&it.rb, parent, link);
		// Linking only attaches the node; the colours and balance hold again after this call, so
		// it must precede the next descent.
		rb_insert_color(&it.rb, &root);
	}
	// black_height accepts a red root with black children, so the root's colour is checked
	// separately.
	KTEST_EXPECT(t, rb_is_black(root.rb_node));
	KTEST_EXPECT(t, black_height(root.rb_node, nullptr) > 0);
	KTEST_EXPECT(t, sorted(&root, 512));
	for (unsigned i = 0; i < 512; i += 2)
		rb_erase(&items[i].rb, &root);
	KTEST_EXPECT(t, black_height(root.rb_node, nullptr) > 0);
	KTEST_EXPECT(t, sorted(&root, 256));
	for (unsigned i = 1; i < 512; i += 2)
		rb_erase(&items[i].rb, &root);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&root));
}

void interval_and_timerqueue(struct ktest *t)
{
	static struct interval_tree_node iv[3];
	const unsigned long ranges[3][2] = { { 5, 10 }, { 10, 20 }, { 0, 4 } };
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < 3; i++) {
		iv[i].start = ranges[i][0];
		iv[i].last = ranges[i][1];
		interval_tree_insert(&iv[i], &root);
	}
	// Both ends of an interval are inclusive: 4..5 meets 0..4 at 4 and 5..10 at 5, but not 10..20.
	// Matches come in order of start, so the node inserted last is found first.
	struct interval_tree_node *n = interval_tree_iter_first(&root, 4, 5);
	KTEST_EXPECT(t, n == &iv[2]);
	n = interval_tree_iter_next(n, 4, 5);
	KTEST_EXPECT(t, n == &iv[0]);
	KTEST_EXPECT(t, !interval_tree_iter_next(n, 4, 5));
	for (auto &x : iv)
		interval_tree_remove(&x, &root);

	static struct timerqueue_node tn[3];
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	const ktime_t expires[3] = { 30, 10, 10 };
	// timerqueue_add reports whether the new node became the earliest: 30 enters an empty queue,
	// 10 beats it, and the second 10 queues behind its equal.
	const bool first[3] = { true, true, false };
	for (int i = 0; i < 3; i++) {
		timerqueue_init(&tn[i]);
		tn[i].expires = expires[i];
		KTEST_EXPECT_EQ(t, timerqueue_add(&head, &tn[i]), first[i]);
	}
	KTEST_EXPECT(t, timerqueue_getnext(&head) == &tn[1]);
	// The result of a deletion tells whether any timer remains, so only the third one returns
	// false.
	KTEST_EXPECT(t, timerqueue_del(&head, &tn[1]));
	KTEST_EXPECT(t, timerqueue_getnext(&head) == &tn[2]);
	KTEST_EXPECT(t, timerqueue_del(&head, &tn[2]));
	KTEST_EXPECT(t, !timerqueue_del(&head, &tn[0]));
}

unsigned int pool_nr(void) { return this_cpu_read(radix_tree_preloads.nr); }

// Replays the processor-dead notification for the running processor, whose handler frees the
// preloaded nodes.
void drain_radix_pool(void)
{
	radix_tree_callback(nullptr, CPU_DEAD, (void *)(long)smp_processor_id());
}

void radix_preload_pool(struct ktest *t)
{
	const struct {
		int order;
		// With 6 index bits per node a 64-bit index takes 11 levels, so two paths sharing a root
		// need 11 + 11 - 1 = 21 nodes. Order 7 spans two full leaf nodes, giving 11 + 10 - 1 + 2 =
		// 22; order 9 spans eight, giving 28.
		unsigned int want;
	} cases[] = { { 0, 21 }, { 7, 22 }, { 9, 28 } };
	// Nodes left by earlier users would inflate the first count.
	drain_radix_pool();
	for (const auto &c : cases) {
		KTEST_ASSERT(t, radix_tree_maybe_preload_order(GFP_KERNEL, c.order) == 0);
		// The count is read before the preload ends, while the task is still tied to the pool it
		// filled.
		KTEST_EXPECT_EQ(t, pool_nr(), c.want);
		radix_tree_preload_end();
		drain_radix_pool();
	}

	/* An atomic tree inserting under a preload. */
	RADIX_TREE(tree, GFP_ATOMIC);
	KTEST_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&tree, 1UL << 40, (void *)0x1000), 0);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&tree, 1UL << 40, (void *)0x2000), -EEXIST);
	radix_tree_preload_end();
	KTEST_EXPECT(t, radix_tree_lookup(&tree, 1UL << 40) == (void *)0x1000);
	KTEST_EXPECT(t, radix_tree_delete(&tree, 1UL << 40) == (void *)0x1000);
	KTEST_EXPECT(t, radix_tree_empty(&tree));
	drain_radix_pool();
	KTEST_EXPECT_EQ(t, pool_nr(), 0);
}

void radix_tags(struct ktest *t)
{
	RADIX_TREE(tree, GFP_KERNEL);
	// 63 and 64 straddle a leaf boundary, and 4096 is the first index that needs a third level.
	const unsigned long idx[] = { 0, 63, 64, 4096, 1UL << 33 };
	for (unsigned long i : idx)
		KTEST_ASSERT(t, radix_tree_insert(&tree, i, (void *)((i + 1) << 2)) == 0);
	radix_tree_tag_set(&tree, 4096, 0);
	KTEST_EXPECT(t, radix_tree_tagged(&tree, 0));
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&tree, 4096, 0), 1);
	// Deleting the only tagged item must clear the tag up to the root, and the item put back at
	// that index must not inherit it.
	radix_tree_delete(&tree, 4096);
	KTEST_EXPECT(t, !radix_tree_tagged(&tree, 0));
	KTEST_ASSERT(t, radix_tree_insert(&tree, 4096, (void *)0x40) == 0);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&tree, 4096, 0), 0);
	void *found[8];
	// Starting at 1 skips index 0 and leaves 63, 64, 4096 and 2^33.
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&tree, found, 1, 8), 4);
	for (unsigned long i : idx)
		radix_tree_delete(&tree, i);
	KTEST_EXPECT(t, radix_tree_empty(&tree));
}

void drain_idr_pool(void)
{
	// The free layers are chained through ary[0], so the head moves on before its layer is freed,
	// and the counter follows the list.
	while (struct idr_layer *p = this_cpu_read(idr_preload_head)) {
		this_cpu_write(idr_preload_head, p->ary[0]);
		this_cpu_dec(idr_preload_cnt);
		kfree(p);
	}
}

void idr_preload_and_edges(struct ktest *t)
{
	DEFINE_IDR(idr);
	idr_preload(GFP_KERNEL);
	KTEST_EXPECT_EQ(t, this_cpu_read(idr_preload_cnt), MAX_IDR_FREE);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, (void *)0x10, 0, 0, GFP_NOWAIT), 0);
	idr_preload_end();
	KTEST_EXPECT_EQ(t, this_cpu_read(idr_lock.nestcnt), 0);
	// With id 0 taken above, these fill ids 1 to 255, one whole 256-slot layer; id 256 then forces
	// a second.
	for (int i = 1; i < 256; i++)
		idr_alloc(&idr, (void *)0x10, 0, 0, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, (void *)0x20, 0, 0, GFP_KERNEL), 256);
	KTEST_EXPECT_EQ(t, idr.layers, 2);
	// The end is exclusive, so 5 to 5 is an empty range.
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, (void *)0x20, 5, 5, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT(t, idr_find(&idr, 256) == (void *)0x20);
	idr_destroy(&idr);
	drain_idr_pool();

	DEFINE_IDR(cyc);
	for (int i = 0; i < 10; i++)
		idr_alloc_cyclic(&cyc, (void *)0x10, 0, 0, GFP_KERNEL);
	idr_remove(&cyc, 3);
	// The cyclic search resumes after the last id handed out, so it gives 10 although 3 is free.
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&cyc, (void *)0x10, 0, 0, GFP_KERNEL), 10);
	idr_destroy(&cyc);

	DEFINE_IDA(ida);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 5, 6, GFP_KERNEL), 5);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 5, 6, GFP_KERNEL), -ENOSPC);
	// One bitmap holds 960 ids: 959 is the last bit of bitmap 0 and 960 the first of bitmap 1.
	// Removing 960 empties bitmap 1, which must then leave the underlying idr.
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 959, 0, GFP_KERNEL), 959);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 959, 0, GFP_KERNEL), 960);
	ida_simple_remove(&ida, 960);
	KTEST_EXPECT(t, !idr_find(&ida.idr, 1));
	ida_destroy(&ida);
}

} // namespace

KTEST_SUITE(trees,
	    KTEST_CASE(rbtree_insert_erase),
	    KTEST_CASE(interval_and_timerqueue),
	    KTEST_CASE(radix_preload_pool),
	    KTEST_CASE(radix_tags),
	    KTEST_CASE(idr_preload_and_edges));
