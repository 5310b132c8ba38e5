/*
 * The hash table, FIFOs and sorting inside the kernel: the resizing worker
 * runs in the kernel's work queue and old bucket tables go through the
 * kernel's RCU, the bucket locks disable preemption for real, and the
 * library is built with the kernel's flags.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/kfifo.h>
#include <varno/list_sort.h>
#include <varno/llist.h>
#include <varno/plist.h>
#include <varno/rhashtable.h>
#include <varno/slab.h>
#include <varno/sort.h>

namespace {

// The table is intrusive: it links the embedded node and never allocates or frees an Obj, so an
// object has to outlive its membership in a table.
struct Obj {
	int key;
	struct rhash_head node;
};

constexpr struct rhashtable_params obj_params = {
	.key_len = sizeof(int),
	.key_offset = __builtin_offsetof(Obj, key),
	.head_offset = __builtin_offsetof(Obj, node),
	.automatic_shrinking = true,
};

// Shared by the rhashtable cases. Each case rewrites the keys it uses and destroys its table
// before returning, which leaves the nodes free for reuse.
constinit Obj objs[600];

Obj *find(struct rhashtable *ht, int key)
{
	return (Obj *)rhashtable_lookup_fast(ht, &key, obj_params);
}

void grows_in_the_work_queue(struct ktest *t)
{
	struct rhashtable ht;

	KTEST_ASSERT(t, rhashtable_init(&ht, &obj_params) == 0);
	// A new table has 64 buckets and grows above three quarters full, so 48 entries still fit and
	// the 49th triggers the doubling to 128.
	for (int k = 0; k < 49; k++) {
		objs[k].key = k;
		KTEST_ASSERT(t, rhashtable_lookup_insert_fast(&ht, &objs[k].node, obj_params) == 0);
	}
	// Growth happens asynchronously, so reading the size before the worker has finished would race
	// with it.
	flush_work(&ht.run_work);
	KTEST_EXPECT_EQ(t, ht.tbl->size, 128);
	for (int k = 0; k < 49; k++)
		KTEST_EXPECT(t, find(&ht, k) == &objs[k]);
	rhashtable_destroy(&ht);
}

void lookups_follow_an_attached_table(struct ktest *t)
{
	struct rhashtable ht;
	int k;

	KTEST_ASSERT(t, rhashtable_init(&ht, &obj_params) == 0);
	/* With the worker held off, insertions past 100 % attach a next table. */
	mutex_lock(&ht.mutex);
	for (k = 0; k < 600; k++) {
		objs[k].key = k;
		KTEST_ASSERT(t, rhashtable_lookup_insert_fast(&ht, &objs[k].node, obj_params) == 0);
	}
	KTEST_EXPECT(t, ht.tbl->future_tbl != nullptr);
	for (k = 0; k < 600; k++)
		KTEST_EXPECT(t, find(&ht, k) == &objs[k]);
	// The node offered is already linked, so the duplicate key must be detected before the node is
	// touched; relinking it would corrupt a chain.
	KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[7].node, obj_params), -EEXIST);
	// Removes keys 0, 3, ... 597, which is 200 of 600 and leaves the 400 counted at the end.
	// Entries may sit in either table, so removal has to follow the chain of tables as lookup
	// does.
	for (k = 0; k < 600; k += 3)
		KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &objs[k].node, obj_params), 0);
	// The worker needs this mutex, so flushing while still holding it would never return.
	mutex_unlock(&ht.mutex);
	flush_work(&ht.run_work);
	for (k = 0; k < 600; k++)
		KTEST_EXPECT(t, (find(&ht, k) != nullptr) == (k % 3 != 0));
	KTEST_EXPECT_EQ(t, atomic_read(&ht.nelems), 400);
	rhashtable_destroy(&ht);
}

void limits(struct ktest *t)
{
	struct rhashtable ht;
	struct rhashtable_params p = obj_params;

	p.max_size = 64;
	KTEST_ASSERT(t, rhashtable_init(&ht, &p) == 0);
	int k;
	// At most two entries per bucket are accepted at the maximum size: 2 * 64 = 128. The inserts
	// still pass obj_params, which has no maximum, so the limit must come from the parameters
	// given to init.
	for (k = 0; k < 128; k++) {
		objs[k].key = k;
		KTEST_ASSERT(t, rhashtable_lookup_insert_fast(&ht, &objs[k].node, obj_params) == 0);
	}
	objs[k].key = k;
	KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[k].node, obj_params), -E2BIG);
	flush_work(&ht.run_work);
	KTEST_EXPECT_EQ(t, ht.tbl->size, 64);
	rhashtable_destroy(&ht);

	// The assignment zeroes every other parameter too, leaving neither a key length nor an object
	// hash function. Init fails, so there is no table to destroy.
	p = { .key_len = 0 };
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
}

KTEST_SUITE(rhashtable, KTEST_CASE(grows_in_the_work_queue),
	    KTEST_CASE(lookups_follow_an_attached_table), KTEST_CASE(limits));

void elements_and_records(struct ktest *t)
{
	struct __kfifo f;
	unsigned char buf[300], out[300];

	// The size is rounded up to a power of two, 100 to 128, so that a free-running counter becomes
	// an index by masking with 127.
	KTEST_ASSERT(t, __kfifo_alloc(&f, 100, 1, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, f.mask, 127);
	for (int i = 0; i < 300; i++)
		buf[i] = (unsigned char)i;
	f.in = f.out = 0xfffffff0u; /* the counters wrap during the test */
	KTEST_EXPECT_EQ(t, __kfifo_in(&f, buf, 200), 128);
	KTEST_EXPECT_EQ(t, __kfifo_out(&f, out, 200), 128);
	KTEST_EXPECT(t, memcmp(buf, out, 128) == 0);
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, buf, 300, 1), 0); /* 255 + 1 > 128 */
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, buf, 100, 2), 100);
	// Reading only 10 bytes of a 100-byte record still consumes the whole record, which is why the
	// counters meet afterwards.
	KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, out, 10, 2), 10);
	KTEST_EXPECT_EQ(t, f.in, f.out);
	__kfifo_free(&f);
	KTEST_EXPECT_EQ(t, __kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
}

KTEST_SUITE(kfifo, KTEST_CASE(elements_and_records));

int cmp_int(const void *a, const void *b)
{
	// Comparing instead of subtracting avoids signed overflow for distant values.
	int x = *(const int *)a, y = *(const int *)b;
	return (x > y) - (x < y);
}

// seq holds the insertion order, which lets the test see whether equal keys keep it.
struct Node {
	int key, seq;
	struct list_head link;
};

constinit Node nodes[300];

int cmp_node(void *, struct list_head *a, struct list_head *b)
{
	return list_entry(a, Node, link)->key - list_entry(b, Node, link)->key;
}

void arrays_and_lists(struct ktest *t)
{
	static int v[1000];
	unsigned long s = 1;

	for (int i = 0; i < 1000; i++) {
		s = s * 6364136223846793005UL + 1442695040888963407UL;
		// The shift leaves 24 bits, so the cast cannot go negative and values lie in 0..99. A
		// thousand of them guarantee duplicates.
		v[i] = (int)(s >> 40) % 100;
	}
	sort(v, 1000, sizeof(int), cmp_int, nullptr);
	for (int i = 1; i < 1000; i++)
		KTEST_ASSERT(t, v[i - 1] <= v[i]);
	int key = v[500];
	int *hit = (int *)bsearch(&key, v, 1000, sizeof(int), cmp_int);
	// With duplicates any equal element is a valid hit, so the value is compared and not the
	// address.
	KTEST_EXPECT(t, hit && *hit == key);

	LIST_HEAD(head);
	for (int i = 0; i < 300; i++) {
		// Any ten consecutive nodes cover keys 0 to 9 once (0, 7, 4, 1, ...), giving 30 nodes per
		// key to test stability.
		nodes[i].key = (i * 37) % 10;
		nodes[i].seq = i;
		list_add_tail(&nodes[i].link, &head);
	}
	list_sort(nullptr, &head, cmp_node);
	Node *prev = nullptr, *n;
	list_for_each_entry(n, &head, link) {
		if (prev)
			KTEST_ASSERT(t, prev->key < n->key || (prev->key == n->key && prev->seq < n->seq));
		prev = n;
	}
}

void lockless_and_priority_lists(struct ktest *t)
{
	struct llist_node ln[3];
	LLIST_HEAD(lh);

	// llist_add returns true only when the list was empty, and removal is last in, first out.
	KTEST_EXPECT(t, llist_add(&ln[0], &lh));
	KTEST_EXPECT(t, !llist_add(&ln[1], &lh));
	KTEST_EXPECT(t, llist_del_first(&lh) == &ln[1]);
	KTEST_EXPECT(t, llist_del_first(&lh) == &ln[0]);
	KTEST_EXPECT(t, llist_del_first(&lh) == nullptr);

	struct plist_node pn[4];
	PLIST_HEAD(ph);
	const int prios[4] = { 5, 3, 5, 1 };
	for (int i = 0; i < 4; i++) {
		plist_node_init(&pn[i], prios[i]);
		plist_add(&pn[i], &ph);
	}
	KTEST_EXPECT(t, plist_first(&ph) == &pn[3]);
	// The order is pn[3], pn[1], pn[0], pn[2]. Only the first node of each priority is on
	// prio_list, so deleting pn[0] must put pn[2] there in its place.
	plist_del(&pn[0], &ph);
	KTEST_EXPECT(t, plist_last(&ph) == &pn[2]);
	KTEST_EXPECT(t, !list_empty(&pn[2].prio_list));
}

KTEST_SUITE(sortlist, KTEST_CASE(arrays_and_lists), KTEST_CASE(lockless_and_priority_lists));

} // namespace
