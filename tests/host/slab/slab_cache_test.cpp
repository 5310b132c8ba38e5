/*
 * Caches: layout and order choice, merging, allocation and free across
 * slabs and node lists, shrink, destroy, bulk operations, leaks and a
 * threaded stress run with several host "CPUs".
 */
#include "slab_env.h"

#include "host_prefix.h"
#include <varno/rcupdate.h>
#include <varno/page_ext.h>
#include <varno/memcg_kmem.h>
#include "host_unprefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

class SlabCacheTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		slab_env_boot();
		pages_before_ = slab_env_settled_pages();
	}
	long pages_before_ = 0;
};

struct Layout {
	const char *name;
	size_t size;
	unsigned long flags;
	bool ctor;
	int want_size, want_offset, want_inuse, want_red_left_pad, want_order, want_objects;
};

void count_ctor(void *p) { *(int *)p = 0x5eed; }

TEST_F(SlabCacheTest, LayoutAndOrder)
{
	const Layout cases[] = {
		{ "lay24", 24, SLAB_UNMERGEABLE, false, 24, 0, 24, 0, 0, 170 },
		{ "lay24rz", 24, SLAB_RED_ZONE, false, 48, 0, 32, 8, 0, 85 },
		{ "lay24ctor", 24, 0, true, 32, 24, 24, 0, 0, 128 },
		{ "lay24poison", 24, SLAB_POISON, false, 32, 24, 24, 0, 0, 128 },
		/* With 8 possible processors min_objects is 20. */
		{ "lay192", 192, SLAB_UNMERGEABLE, false, 192, 0, 192, 0, 0, 21 },
		{ "lay256", 256, SLAB_UNMERGEABLE, false, 256, 0, 256, 0, 1, 32 },
		{ "lay1024", 1024, SLAB_UNMERGEABLE, false, 1024, 0, 1024, 0, 3, 32 },
		/* Larger than an order-3 slab: the smallest order holding one object. */
		{ "lay40000", 40000, SLAB_UNMERGEABLE, false, 40000, 0, 40000, 0, 4, 1 },
	};
	for (const Layout &c : cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *s = kmem_cache_create(c.name, c.size, 0, c.flags,
							 c.ctor ? count_ctor : nullptr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->size, c.want_size);
		EXPECT_EQ(s->offset, c.want_offset);
		EXPECT_EQ(s->inuse, c.want_inuse);
		EXPECT_EQ(s->red_left_pad, c.want_red_left_pad);
		EXPECT_EQ(oo_order(s->oo), c.want_order);
		EXPECT_EQ(oo_objects(s->oo), c.want_objects);
		EXPECT_EQ((unsigned)kmem_cache_size(s), c.size);
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		if (c.ctor)
			EXPECT_EQ(*(int *)p, 0x5eed);
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

/*
 * ksize (and the bytes kmalloc reports granting) follows the layout flags:
 * the object's own size where debugging pads or checks the rest, the bytes
 * before the free pointer or tracking data where those follow the object,
 * else the whole slot. Each case's three sizes differ, so a wrong choice shows.
 */
TEST_F(SlabCacheTest, UsableSizeFollowsLayoutFlags)
{
	enum Want { SLOT, OBJECT, INUSE };
	const struct {
		const char *name;
		unsigned long flags;
		Want want;
	} cases[] = {
		{ "usable_plain", SLAB_UNMERGEABLE, SLOT },
		{ "usable_rz", SLAB_RED_ZONE, OBJECT },
		{ "usable_poison", SLAB_POISON, OBJECT },
		{ "usable_user", SLAB_STORE_USER, INUSE },
		{ "usable_rcu", SLAB_DESTROY_BY_RCU, INUSE },
		{ "usable_rz_user", SLAB_RED_ZONE | SLAB_STORE_USER, OBJECT },
		{ "usable_rcu_poison", SLAB_DESTROY_BY_RCU | SLAB_POISON, OBJECT },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *s = kmem_cache_create(c.name, 20, 0, c.flags, nullptr);
		ASSERT_NE(s, nullptr);
		const size_t want = c.want == SLOT ? (size_t)s->size : c.want == OBJECT ? (size_t)s->object_size
										  : (size_t)s->inuse;
		if (c.want == SLOT)
			EXPECT_NE(s->size, s->object_size);
		else if (c.want == INUSE)
			EXPECT_TRUE(s->inuse != s->size && s->inuse != s->object_size);
		else
			EXPECT_NE(s->object_size, s->size);
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(ksize(p), want);
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, MergeIntoCompatibleCache)
{
	struct kmem_cache *k64 = kmalloc_caches[6];
	const int refs = k64->refcount;

	struct kmem_cache *s = kmem_cache_create("merged60", 60, 0, 0, nullptr);
	EXPECT_EQ(s, k64);
	EXPECT_EQ(k64->refcount, refs + 1);
	EXPECT_EQ(k64->object_size, 64);

	struct {
		const char *name;
		unsigned long flags;
		void (*ctor)(void *);
		bool nomerge;
	} separate[] = {
		{ "sep_ctor", 0, count_ctor, false },
		{ "sep_redzone", SLAB_RED_ZONE, nullptr, false },
		{ "sep_unmergeable", SLAB_UNMERGEABLE, nullptr, false },
		{ "sep_reclaim", SLAB_RECLAIM_ACCOUNT, nullptr, false },
		{ "sep_nomerge", 0, nullptr, true },
	};
	for (const auto &c : separate) {
		SCOPED_TRACE(c.name);
		slab_nomerge = c.nomerge;
		struct kmem_cache *t = kmem_cache_create(c.name, 60, 0, c.flags, c.ctor);
		slab_nomerge = 0;
		ASSERT_NE(t, nullptr);
		EXPECT_NE(t, k64);
		EXPECT_STREQ(t->name, c.name);
		kmem_cache_destroy(t);
	}

	kmem_cache_destroy(s);
	EXPECT_EQ(k64->refcount, refs);
	/* The merged cache lives on for its other users. */
	void *p = kmalloc(64, GFP_KERNEL);
	EXPECT_EQ(cache_of(p), k64);
	kfree(p);
}

/* A memory group's copy of root, made and listed as the group's first accounted allocation makes it. */
struct kmem_cache *make_group_copy(struct kmem_cache *root, const char *name)
{
	static int fake_group;

	mutex_lock(&slab_mutex);
	struct kmem_cache *copy = create_cache(kstrdup_const(name, GFP_KERNEL), (size_t)root->object_size,
					       (size_t)root->size, (size_t)root->align, root->flags & CACHE_CREATE_MASK,
					       root->ctor, (struct mem_cgroup *)&fake_group, root);
	if (!IS_ERR(copy))
		list_add(&copy->memcg_params.list, &root->memcg_params.list);
	mutex_unlock(&slab_mutex);
	return IS_ERR(copy) ? nullptr : copy;
}

/*
 * A merge widens the groups' copies of the cache as it widens the cache: a
 * copy made before the merge hands out the same slots, and a zeroed object
 * from it must be clear over the new user's whole size. (The reclaim flag
 * keeps both requests off the kmalloc classes.)
 */
TEST_F(SlabCacheTest, MergeWidensTheGroupsCopies)
{
	struct kmem_cache *root = kmem_cache_create("acct52", 52, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	ASSERT_NE(root, nullptr);
	ASSERT_EQ(root->size, 56);

	struct kmem_cache *copy = make_group_copy(root, "acct52(1:g)");
	ASSERT_NE(copy, nullptr);

	struct kmem_cache *wide = kmem_cache_create("acct56", 56, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	ASSERT_EQ(wide, root);
	EXPECT_EQ(root->object_size, 56);
	EXPECT_EQ(copy->object_size, 56);
	EXPECT_EQ(copy->inuse, root->inuse);

	void *dirty = kmem_cache_alloc(copy, GFP_KERNEL);
	ASSERT_NE(dirty, nullptr);
	memset(dirty, 0xa5, 56);
	kmem_cache_free(copy, dirty);
	unsigned char *p = (unsigned char *)kmem_cache_zalloc(copy, GFP_KERNEL);
	ASSERT_EQ((void *)p, dirty);
	EXPECT_EQ(std::count(p, p + 56, 0), 56);
	kmem_cache_free(copy, p);

	kmem_cache_destroy(wide);
	kmem_cache_destroy(root);
	EXPECT_FALSE(slab_log_has("still has objects"));
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

/*
 * Sizes and alignments the cache cannot hold are refused, not cut short to
 * a smaller cache (4 GiB + 64 would be a 64-byte cache) or left to a layout
 * of 0 bytes; the largest block is still a valid object size.
 */
TEST_F(SlabCacheTest, CreateRefusesSizesItCannotHold)
{
	const struct {
		const char *name;
		size_t size, align;
		bool ok;
	} cases[] = {
		{ "size4g64", (1UL << 32) + 64, 0, false },
		{ "sizemax", SIZE_MAX, 0, false },
		{ "size4m1", KMALLOC_MAX_SIZE + 1, 0, false },
		{ "align4g", 64, 1UL << 32, false },
		{ "size0", 0, 0, false },
		{ "size4m", KMALLOC_MAX_SIZE, 0, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		slab_log_clear();
		struct kmem_cache *s = kmem_cache_create(c.name, c.size, c.align, SLAB_UNMERGEABLE, nullptr);
		if (!c.ok) {
			EXPECT_EQ(s, nullptr);
			EXPECT_TRUE(slab_log_has(std::string("kmem_cache_create(") + c.name + ") failed with error -22"));
			continue;
		}
		ASSERT_NE(s, nullptr);
		EXPECT_EQ((size_t)s->object_size, c.size);
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

/*
 * A merge whose link for the new name is refused makes a cache of its own
 * and leaves the cache it would have joined as it was: no reference and no
 * wider object taken over from the request.
 */
TEST_F(SlabCacheTest, RefusedAliasLeavesTheCacheAsItWas)
{
	struct kmem_cache *root = kmem_cache_create("alias52", 52, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	ASSERT_NE(root, nullptr);
	const int refs = root->refcount, inuse = root->inuse, usable = root->usable_size;

	slab_env_alias_fails = true;
	struct kmem_cache *own = kmem_cache_create("alias56", 56, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	slab_env_alias_fails = false;
	ASSERT_NE(own, nullptr);
	EXPECT_NE(own, root);
	EXPECT_EQ(own->object_size, 56);
	EXPECT_EQ(root->refcount, refs);
	EXPECT_EQ(root->object_size, 52);
	EXPECT_EQ(root->inuse, inuse);
	EXPECT_EQ(root->usable_size, usable);

	kmem_cache_destroy(own);
	kmem_cache_destroy(root);
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

/*
 * A group's copy whose charge for a slab of its preferred order is refused
 * tries the smaller order, as after a failed page allocation; a bulk
 * allocation by a task of the group comes from the copy, as single ones do.
 */
TEST_F(SlabCacheTest, GroupCopiesChargeAndServeLikeSingleAllocations)
{
	struct kmem_cache *root = kmem_cache_create("acct1024", 1024, 0, SLAB_ACCOUNT | SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(root, nullptr);
	ASSERT_GT(oo_order(root->oo), 0);
	ASSERT_EQ(oo_order(root->min), 0);
	struct kmem_cache *copy = make_group_copy(root, "acct1024(1:g)");
	ASSERT_NE(copy, nullptr);

	memcg_host_charge_max_order = 0;
	slab_log_clear();
	void *obj = kmem_cache_alloc(copy, GFP_KERNEL);
	memcg_host_charge_max_order = 64;
	EXPECT_NE(obj, nullptr);
	EXPECT_FALSE(slab_log_has("Unable to allocate memory"));
	if (obj) {
		EXPECT_EQ(compound_order(compound_head(virt_to_page(obj))), 0U);
		kmem_cache_free(copy, obj);
	}

	struct MemcgOn {
		MemcgOn(struct kmem_cache *r, struct kmem_cache *c)
		{
			memcg_host_root = r;
			memcg_host_copy = c;
			memcg_kmem_enabled_key = 1;
		}
		~MemcgOn()
		{
			memcg_kmem_enabled_key = 0;
			memcg_host_root = memcg_host_copy = nullptr;
		}
	};
	{
		MemcgOn on(root, copy);
		void *objs[16];
		ASSERT_EQ(kmem_cache_alloc_bulk(root, GFP_KERNEL, 16, objs), 16);
		for (void *o : objs)
			EXPECT_EQ(cache_of(o), copy);
		kmem_cache_free_bulk(root, 16, objs);
	}
	kmem_cache_destroy(root);
	EXPECT_FALSE(slab_log_has("still has objects"));
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, FlagsOutsideCreateMaskAreCleared)
{
	struct kmem_cache *s = kmem_cache_create("maskflags", 40, 0, SLAB_UNMERGEABLE | 0x1UL, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->flags & 0x1UL, 0UL);
	kmem_cache_destroy(s);
}

TEST_F(SlabCacheTest, ManySlabsAllReturnedAfterDestroy)
{
	struct kmem_cache *s = kmem_cache_create("many", 100, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	std::vector<void *> objs;
	std::set<void *> seen;
	for (int i = 0; i < 2000; i++) {
		void *p = kmem_cache_zalloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		ASSERT_TRUE(seen.insert(p).second) << "object handed out twice";
		ASSERT_EQ((unsigned long)p % 8, 0UL);
		for (int b = 0; b < 100; b++)
			ASSERT_EQ(((unsigned char *)p)[b], 0);
		memset(p, 0xab, 100);
		objs.push_back(p);
	}
	EXPECT_GT(pages_host_live_pages(), pages_before_ + 40);
	/* Free in an order that leaves slabs partly used for a while. */
	for (size_t i = 0; i < objs.size(); i += 2)
		kmem_cache_free(s, objs[i]);
	for (size_t i = 1; i < objs.size(); i += 2)
		kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
	EXPECT_FALSE(slab_log_has("Objects remaining"));
}

TEST_F(SlabCacheTest, DestroyWithObjectsLeftKeepsCache)
{
	struct kmem_cache *s = kmem_cache_create("leaky", 128, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	kmem_cache_destroy(s);
	EXPECT_TRUE(slab_log_has("Objects remaining in leaky on __kmem_cache_shutdown()"));
	EXPECT_TRUE(slab_log_has("kmem_cache_destroy leaky: Slab cache still has objects"));
	EXPECT_EQ(s->refcount, 0);
	bool listed = false;
	struct kmem_cache *it;
	list_for_each_entry(it, &slab_caches, list)
		listed |= it == s;
	EXPECT_TRUE(listed);
	/* The object is still usable; free it and retire the cache for good. */
	kmem_cache_free(s, p);
	s->refcount = 1;
	slab_log_clear();
	kmem_cache_destroy(s);
	EXPECT_FALSE(slab_log_has("still has objects"));
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, NodeListsFollowFrees)
{
	struct kmem_cache *s = kmem_cache_create("lists", 512, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	const int per = oo_objects(s->oo);
	struct kmem_cache_node *n = s->node[0];

	/* Fill three slabs; the third stays the processor's slab. */
	std::vector<void *> objs;
	for (int i = 0; i < 3 * per; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	struct page *first = compound_head(virt_to_page(objs[0]));
	struct page *second = compound_head(virt_to_page(objs[per]));
	ASSERT_NE(first, second);
	EXPECT_EQ(n->nr_partial, 0UL);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 3);

	/* A free into a full slab puts it at the tail of the partial list. */
	kmem_cache_free(s, objs[0]);
	kmem_cache_free(s, objs[per]);
	ASSERT_EQ(n->nr_partial, 2UL);
	EXPECT_EQ(list_first_entry(&n->partial, struct page, lru), first);
	EXPECT_EQ(list_last_entry(&n->partial, struct page, lru), second);

	/* Emptying a slab while the node holds fewer than min_partial keeps it. */
	ASSERT_LT(n->nr_partial, s->min_partial);
	for (int i = 1; i < per; i++)
		kmem_cache_free(s, objs[i]);
	EXPECT_EQ(n->nr_partial, 2UL);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 3);
	EXPECT_EQ(first->inuse, 0u);

	/* Shrink releases the empty slab and puts the fullest slabs first. */
	EXPECT_EQ(kmem_cache_shrink(s), 1);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 2);

	for (int i = per + 1; i < 3 * per; i++)
		kmem_cache_free(s, objs[i]);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 0);
	kmem_cache_destroy(s);
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

struct ShuffleCase {
	const char *name;
	size_t size;
	bool ctor;
};

/*
 * A new slab hands out every one of its objects once, in the order of the
 * cache's shuffled sequence from one position on, wrapping at its end: for
 * caches whose objects need no set-up and for one with a constructor.
 */
TEST_F(SlabCacheTest, NewSlabFollowsTheShuffledSequence)
{
	const ShuffleCase cases[] = {
		{ "shuf64", 64, false },
		{ "shuf512", 512, false },
		{ "shuf2000", 2000, false },
		{ "shuf64ctor", 64, true },
	};
	for (const ShuffleCase &c : cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *s = kmem_cache_create(c.name, c.size, 0, SLAB_UNMERGEABLE,
							 c.ctor ? count_ctor : nullptr);
		ASSERT_NE(s, nullptr);
		const unsigned int *seq = s->random_seq;
		ASSERT_NE(seq, nullptr);
		const unsigned int per = (unsigned int)oo_objects(s->oo);
		ASSERT_GE(per, 2u);

		/* Several fresh slabs, so that the sequence is entered at several places. */
		for (int slab = 0; slab < 4; slab++) {
			std::vector<void *> objs;
			for (unsigned int i = 0; i < per; i++)
				objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
			struct page *page = compound_head(virt_to_page(objs[0]));
			const char *start = (const char *)page_address(page);
			std::vector<unsigned int> offsets;
			for (void *p : objs) {
				ASSERT_EQ(compound_head(virt_to_page(p)), page);
				offsets.push_back((unsigned int)((const char *)p - start));
			}
			unsigned int pos = 0;
			while (pos < per && seq[pos] != offsets[0])
				pos++;
			ASSERT_LT(pos, per) << "first object not in the sequence";
			for (unsigned int k = 0; k < per; k++)
				ASSERT_EQ(offsets[k], seq[(pos + k) % per]) << "object " << k;
			if (c.ctor)
				for (void *p : objs)
					EXPECT_EQ(*(int *)p, 0x5eed);
			for (void *p : objs)
				kmem_cache_free(s, p);
			/* The next slab is a new one: this one goes back empty. */
			kmem_cache_shrink(s);
		}
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, BulkAllocAndFree)
{
	struct kmem_cache *s = kmem_cache_create("bulk", 256, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	void *objs[100];
	ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, 100, objs), 100);
	std::set<void *> seen(objs, objs + 100);
	EXPECT_EQ(seen.size(), 100u);
	for (void *p : objs)
		EXPECT_EQ(*(long *)p, 0);

	/* Holes are skipped. */
	objs[3] = nullptr;
	objs[50] = nullptr;
	std::vector<void *> missing;
	for (void *p : seen)
		if (std::find(objs, objs + 100, p) == objs + 100)
			missing.push_back(p);
	kmem_cache_free_bulk(s, 100, objs);
	for (void *p : objs)
		EXPECT_EQ(p, nullptr);
	for (void *p : missing)
		kmem_cache_free(s, p);

	/* A failure half way leaves nothing allocated. */
	const long before = pages_host_live_pages();
	{
		PagesHostFailAfter fail(1);
		void *many[200];
		EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_NOWARN, 200, many), 0);
	}
	kmem_cache_shrink(s);
	EXPECT_LE(pages_host_live_pages(), before);
	EXPECT_EQ(atomic_long_read(&s->node[0]->nr_slabs), 0);
	kmem_cache_destroy(s);
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

/*
 * With kernel-memory accounting on, every free first finds the object's own
 * cache from its slab, and the free goes into that slab: one free at a time
 * and in bulk, for slabs of one page and for compound slabs (objects in
 * tail pages), with slabs full, partial and emptied on the way. Every slab
 * must come back, and no free may be taken for one of another cache.
 */
TEST_F(SlabCacheTest, FreesThroughTheCacheLookupReturnEverySlab)
{
	struct MemcgOn {
		MemcgOn() { memcg_kmem_enabled_key = 1; }
		~MemcgOn() { memcg_kmem_enabled_key = 0; }
	};
	const struct {
		const char *name;
		size_t size;
		bool bulk;
	} cases[] = {
		{ "lookup_small", 64, false },
		{ "lookup_small_bulk", 64, true },
		{ "lookup_compound", 1000, false },
		{ "lookup_compound_bulk", 1000, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *s = kmem_cache_create(c.name, c.size, 0, SLAB_UNMERGEABLE, nullptr);
		ASSERT_NE(s, nullptr);
		if (c.size > PAGE_SIZE / 4)
			ASSERT_GT(oo_order(s->oo), 0);
		const int n = 3 * oo_objects(s->oo) + 1;
		std::vector<void *> objs(n);
		slab_log_clear();
		{
			MemcgOn on;
			for (void *&p : objs) {
				p = kmem_cache_alloc(s, GFP_KERNEL);
				ASSERT_NE(p, nullptr);
			}
			if (c.bulk) {
				kmem_cache_free_bulk(s, objs.size(), objs.data());
			} else {
				/* Odd ones first: the slabs go from full to partial before they empty. */
				for (size_t i = 1; i < objs.size(); i += 2)
					kmem_cache_free(s, objs[i]);
				for (size_t i = 0; i < objs.size(); i += 2)
					kmem_cache_free(s, objs[i]);
			}
		}
		EXPECT_FALSE(slab_log_has("Wrong slab cache"));
		EXPECT_EQ(slab_env_warnings(), 0);
		EXPECT_EQ(kmem_cache_shrink(s), 0);
		EXPECT_EQ(atomic_long_read(&s->node[0]->nr_slabs), 0);
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, AllocationFailureReportsOutOfMemory)
{
	struct kmem_cache *s = kmem_cache_create("oom", 2048, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	{
		PagesHostFailAfter fail(0);
		EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
	}
	EXPECT_TRUE(slab_log_has("SLUB: Unable to allocate memory on node -1"));
	EXPECT_TRUE(slab_log_has("  cache: oom, object size: 2048, buffer size: 2048"));
	slab_log_clear();
	{
		PagesHostFailAfter fail(0);
		EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN), nullptr);
	}
	EXPECT_FALSE(slab_log_has("Unable to allocate"));
	kmem_cache_destroy(s);
}

TEST_F(SlabCacheTest, RcuCacheKeepsPagesUntilGracePeriod)
{
	struct kmem_cache *s = kmem_cache_create("rcu", 64, 0, SLAB_DESTROY_BY_RCU, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(s->offset, 0);
	std::vector<void *> objs;
	for (int i = 0; i < 3 * oo_objects(s->oo); i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	for (void *p : objs)
		kmem_cache_free(s, p);
	kmem_cache_destroy(s);
	rcu_barrier();
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

/*
 * The empty slabs a shrink or the cache's destruction gives back wait for a
 * grace period too: a reader that found an object before it was freed may
 * still be reading it. The reader for the destruction is another thread,
 * as the destruction itself waits for the callbacks it queued.
 */
TEST_F(SlabCacheTest, RcuCacheShrinkAndDestroyKeepPagesUntilGracePeriod)
{
	for (bool destroy : { false, true }) {
		SCOPED_TRACE(destroy ? "destroy" : "shrink");
		struct kmem_cache *s = kmem_cache_create("rcu_sd", 64, 0, SLAB_DESTROY_BY_RCU, nullptr);
		ASSERT_NE(s, nullptr);
		std::vector<void *> objs;
		for (int i = 0; i < 3 * oo_objects(s->oo); i++)
			objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
		std::set<struct page *> slabs;
		for (void *p : objs)
			slabs.insert(compound_head(virt_to_page(p)));
		for (void *p : objs)
			kmem_cache_free(s, p);
		auto all_slabs = [&] {
			return std::all_of(slabs.begin(), slabs.end(), [](struct page *pg) { return PageSlab(pg); });
		};

		if (!destroy) {
			rcu_read_lock();
			kmem_cache_shrink(s);
			EXPECT_TRUE(all_slabs());
			rcu_read_unlock();
			rcu_barrier();
			EXPECT_TRUE(std::none_of(slabs.begin(), slabs.end(), [](struct page *pg) { return PageSlab(pg); }));
			kmem_cache_destroy(s);
			continue;
		}
		std::atomic<int> phase{ 0 };
		std::thread reader([&] {
			rcu_read_lock();
			phase = 1;
			while (phase.load() != 2)
				std::this_thread::yield();
			rcu_read_unlock();
		});
		while (phase.load() != 1)
			std::this_thread::yield();
		std::atomic<bool> destroyed{ false };
		std::thread destroyer([&] {
			kmem_cache_destroy(s);
			destroyed = true;
		});
		/* The destruction waits for the reader; the slabs must stay slabs meanwhile. */
		for (int i = 0; i < 200 && all_slabs(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_TRUE(all_slabs());
		EXPECT_FALSE(destroyed.load());
		phase = 2;
		reader.join();
		destroyer.join();
	}
	rcu_barrier();
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, ThreadedStressWithRemoteFrees)
{
	struct kmem_cache *s = kmem_cache_create("stress", 72, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	constexpr int THREADS = 4;
	constexpr int ROUNDS = 20000;
	std::atomic<bool> failed{false};
	/* Each thread hands half of its objects to the next thread to free. */
	std::vector<std::vector<void *>> handoff(THREADS);
	std::mutex handoff_lock[THREADS];

	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&, t] {
			host_cpu = t;
			std::vector<void *> mine;
			unsigned seed = 77 + t;
			for (int i = 0; i < ROUNDS; i++) {
				seed = seed * 1103515245 + 12345;
				if ((seed >> 16) % 3 || mine.empty()) {
					auto *p = (unsigned long *)kmem_cache_alloc(s, GFP_KERNEL);
					if (!p) {
						failed = true;
						return;
					}
					for (int w = 0; w < 9; w++)
						p[w] = (unsigned long)p ^ w;
					mine.push_back(p);
				} else {
					auto *p = (unsigned long *)mine.back();
					mine.pop_back();
					for (int w = 0; w < 9; w++)
						if (p[w] != ((unsigned long)p ^ w))
							failed = true;
					if (seed & 0x100) {
						std::lock_guard<std::mutex> g(handoff_lock[(t + 1) % THREADS]);
						handoff[(t + 1) % THREADS].push_back(p);
					} else {
						kmem_cache_free(s, p);
					}
				}
				if (i % 64 == 0) {
					std::vector<void *> theirs;
					{
						std::lock_guard<std::mutex> g(handoff_lock[t]);
						theirs.swap(handoff[t]);
					}
					for (void *p : theirs)
						kmem_cache_free(s, p);
				}
			}
			for (void *p : mine)
				kmem_cache_free(s, p);
		});
	}
	for (auto &th : threads)
		th.join();
	host_cpu = 0;
	for (auto &h : handoff)
		for (void *p : h)
			kmem_cache_free(s, p);
	EXPECT_FALSE(failed);
	kmem_cache_destroy(s);
	EXPECT_FALSE(slab_log_has("Objects remaining"));
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

TEST_F(SlabCacheTest, BootRegistersTheMemoryHotplugCallback)
{
	/* Without it a slab page of a node that came on line later has no node lists to go to. */
	ASSERT_NE(slab_env_memory_nb, nullptr);
	EXPECT_EQ(slab_env_memory_nb->notifier_call, &slab_memory_callback);
	EXPECT_EQ(slab_env_memory_nb->priority, SLAB_CALLBACK_PRI);
}

TEST_F(SlabCacheTest, MemoryHotplugAddsAndRemovesNodeStructures)
{
	struct kmem_cache *s = kmem_cache_create("hotplug", 300, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->node[1], nullptr);

	struct memory_notify arg = {};
	arg.status_change_nid_normal = 1;
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg), 1);
	struct kmem_cache *it;
	list_for_each_entry(it, &slab_caches, list) {
		ASSERT_NE(it->node[1], nullptr) << it->name;
		EXPECT_EQ(it->node[1]->nr_partial, 0UL);
	}
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_OFFLINE, &arg), 1);
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_OFFLINE, &arg), 1);
	list_for_each_entry(it, &slab_caches, list)
		EXPECT_EQ(it->node[1], nullptr) << it->name;
	/* A node number below 0 means no node changed its normal memory. */
	arg.status_change_nid_normal = -1;
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg), 1);
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
	EXPECT_EQ(slab_env_settled_pages(), pages_before_);
}

} // namespace
