/*
 * Debugged caches: red zones, poisoning, free-pointer checks, double frees,
 * padding checks with their exact reports and repairs, and the
 * "slub_debug" boot option.
 */
#include "slab_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned long FULL_DEBUG = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;

class SlabDebugTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		slab_env_boot();
		s_ = kmem_cache_create("dbg", 40, 0, FULL_DEBUG, nullptr);
		ASSERT_NE(s_, nullptr);
		slab_log_clear();
	}
	void TearDown() override { kmem_cache_destroy(s_); }
	struct kmem_cache *s_ = nullptr;
};

TEST_F(SlabDebugTest, FreshAndFreedObjectsCarryTheirPatterns)
{
	EXPECT_FALSE(s_->flags & SLAB_CMPXCHG_DOUBLE);
	EXPECT_TRUE(s_->flags & SLAB_OBJECT_POISON);
	unsigned char *p = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p[-1], RED_ACTIVE);
	EXPECT_EQ(p[40], RED_ACTIVE);
	struct track *t = (struct track *)(p + s_->offset + 8);
	EXPECT_NE(t[TRACK_ALLOC].addr, 0UL);
	EXPECT_EQ(t[TRACK_FREE].addr, 0UL);

	kmem_cache_free(s_, p);
	EXPECT_EQ(p[0], POISON_FREE);
	EXPECT_EQ(p[38], POISON_FREE);
	EXPECT_EQ(p[39], POISON_END);
	EXPECT_EQ(p[-1], RED_INACTIVE);
	EXPECT_EQ(p[40], RED_INACTIVE);
	EXPECT_NE(t[TRACK_FREE].addr, 0UL);
	EXPECT_TRUE(slab_log_texts().empty());
}

/*
 * Each record keeps the stack above the allocator's three innermost frames,
 * at most 16 entries, without the walker's end mark, the rest zero; the
 * report prints one line per entry after the record's own line.
 */
TEST_F(SlabDebugTest, RecordsKeepTheCallersStack)
{
	struct Case {
		unsigned long frames; /* walked: 0x2000, 0x2001, ... */
		unsigned long kept;   /* 0x2003 onwards */
	} cases[] = { { 3, 0 }, { 5, 2 }, { 18, 15 }, { 19, 16 }, { 30, 16 } };
	const auto saved = slab_env_stack_frames;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.frames);
		slab_env_stack_frames.clear();
		for (unsigned long i = 0; i < c.frames; i++)
			slab_env_stack_frames.push_back(0x2000 + i);
		unsigned char *p = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		kmem_cache_free(s_, p);
		const struct track *t = (const struct track *)(p + s_->offset + 8);
		for (int item : { TRACK_ALLOC, TRACK_FREE }) {
			for (unsigned long i = 0; i < TRACK_ADDRS_COUNT; i++)
				EXPECT_EQ(t[item].addrs[i], i < c.kept ? 0x2003 + i : 0UL) << item << " " << i;
		}
	}

	/* A double free prints both records, each with its two stack lines. */
	slab_env_stack_frames = saved;
	void *a = kmem_cache_alloc(s_, GFP_KERNEL);
	kmem_cache_free(s_, a);
	slab_log_clear();
	kmem_cache_free(s_, a);
	const auto lines = slab_log_texts();
	for (const char *what : { "INFO: Allocated in ", "INFO: Freed in " }) {
		size_t i = 0;
		while (i < lines.size() && lines[i].rfind(what, 0) != 0)
			i++;
		ASSERT_LT(i + 3, lines.size()) << what;
		EXPECT_EQ(lines[i + 1][0], '\t') << what;
		EXPECT_EQ(lines[i + 2][0], '\t') << what;
		EXPECT_NE(lines[i + 3][0], '\t') << what;
	}
}

TEST_F(SlabDebugTest, DoubleFreeIsReportedAndRefused)
{
	void *a = kmem_cache_alloc(s_, GFP_KERNEL);
	kmem_cache_free(s_, a);
	kmem_cache_free(s_, a);
	EXPECT_TRUE(slab_log_has("BUG dbg (Tainted: B): Object already free"));
	EXPECT_TRUE(slab_log_has("FIX dbg: Object at 0x"));
	EXPECT_TRUE(slab_log_has("not freed"));
	/* The object is on the free list once: two allocations differ. */
	void *x = kmem_cache_alloc(s_, GFP_KERNEL);
	void *y = kmem_cache_alloc(s_, GFP_KERNEL);
	EXPECT_NE(x, y);
	kmem_cache_free(s_, x);
	kmem_cache_free(s_, y);
}

/*
 * Memory no cache owns, handed to a checked cache: a plain page, and an
 * object whose slab has gone back to the page allocator. Both are reported
 * and left alone.
 */
TEST_F(SlabDebugTest, FreeOfMemoryNoCacheOwnsIsReportedAndRefused)
{
	const unsigned long page = __get_free_page(GFP_KERNEL);
	ASSERT_NE(page, 0UL);
	memset((void *)page, 0x5a, PAGE_SIZE);
	struct kmem_cache *other = kmem_cache_create("dbg_gone", 40, 0, FULL_DEBUG, nullptr);
	ASSERT_NE(other, nullptr);
	void *gone = kmem_cache_alloc(other, GFP_KERNEL);
	ASSERT_NE(gone, nullptr);
	kmem_cache_free(other, gone);
	kmem_cache_shrink(other);
	ASSERT_FALSE(PageSlab(compound_head(virt_to_page(gone))));

	for (void *x : { (void *)(page + 64), gone }) {
		slab_log_clear();
		kmem_cache_free(s_, x);
		EXPECT_TRUE(slab_log_has("cache_from_obj: Wrong slab cache. dbg but object is from <none>"));
		EXPECT_TRUE(slab_log_has("BUG dbg (Tainted: B): Not a valid slab page"));
		EXPECT_TRUE(slab_log_has("not freed"));
	}
	EXPECT_EQ(memchr_inv((void *)page, 0x5a, PAGE_SIZE), nullptr);
	kmem_cache_destroy(other);
	free_page(page);
}

TEST_F(SlabDebugTest, WritePastObjectIsReportedAndRestored)
{
	unsigned char *p = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
	p[40] = 0x77;
	kmem_cache_free(s_, p);
	const auto lines = slab_log_texts();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0], std::string(77, '='));
	EXPECT_EQ(lines[1], "BUG dbg (Tainted: B): Redzone overwritten");
	EXPECT_EQ(lines[2], std::string(77, '-'));
	char want[128];
	snprintf(want, sizeof(want), "INFO: 0x%016lx-0x%016lx. First byte 0x77 instead of 0xcc",
		 (unsigned long)(p + 40), (unsigned long)(p + 40));
	EXPECT_TRUE(slab_log_has(want)) << want;
	EXPECT_TRUE(slab_log_has("FIX dbg: Restoring 0x"));
	EXPECT_TRUE(slab_log_has("INFO: Allocated in "));
	EXPECT_TRUE(slab_log_has("Redzone "));
	/* Restored, and the object was not freed. */
	EXPECT_EQ(p[40], RED_ACTIVE);
	slab_log_clear();
	kmem_cache_free(s_, p);
	EXPECT_TRUE(slab_log_texts().empty());
}

TEST_F(SlabDebugTest, UseAfterFreeWriteIsCaughtAtAllocation)
{
	unsigned char *p = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
	kmem_cache_free(s_, p);
	p[10] = 0;
	/* Drain the slab until the damaged object would be handed out again. */
	void *objs[64];
	int n = 0;
	while (n < 64 && !slab_log_has("Poison overwritten"))
		objs[n++] = kmem_cache_alloc(s_, GFP_KERNEL);
	EXPECT_TRUE(slab_log_has("BUG dbg (Tainted: B): Poison overwritten"));
	EXPECT_TRUE(slab_log_has("FIX dbg: Marking all objects used"));
	for (int i = 0; i < n; i++)
		EXPECT_NE(objs[i], (void *)p);
	for (int i = 0; i < n; i++)
		if (objs[i])
			kmem_cache_free(s_, objs[i]);
}

TEST_F(SlabDebugTest, CorruptFreePointerIsCaught)
{
	void *a = kmem_cache_alloc(s_, GFP_KERNEL);
	void *b = kmem_cache_alloc(s_, GFP_KERNEL);
	kmem_cache_free(s_, a);
	kmem_cache_free(s_, b);
	/* b heads the slab's free list and points at a. */
	*(void **)((char *)b + s_->offset) = (char *)a + 3;
	slab_log_clear();
	void *x = kmem_cache_alloc(s_, GFP_KERNEL);
	EXPECT_TRUE(slab_log_has("Freepointer corrupt") || slab_log_has("Freechain corrupt"));
	if (x)
		kmem_cache_free(s_, x);
}

TEST_F(SlabDebugTest, PaddingDamageIsRepairedInTheTailOnly)
{
	unsigned char *p = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
	struct page *page = compound_head(virt_to_page(p));
	unsigned char *start = (unsigned char *)page_address(page);
	const int length = 4096 << compound_order(page);
	const int remainder = length % s_->size;
	ASSERT_GT(remainder, 2);
	unsigned char *last_slot_end = start + length - remainder;
	unsigned char before = last_slot_end[-1];
	start[length - 2] = 0x00;
	kmem_cache_free(s_, p);
	void *q = kmem_cache_alloc(s_, GFP_KERNEL);
	EXPECT_TRUE(slab_log_has("Padding overwritten. 0x"));
	EXPECT_EQ(start[length - 2], POISON_PADDING);
	EXPECT_EQ(last_slot_end[-1], before);
	kmem_cache_free(s_, q);

	/*
	 * Damage at the tail's first byte: the repair runs from the tail's
	 * start, not from as far before the damage as correct bytes follow it,
	 * and leaves the last slot as it was (but for its free pointer, which
	 * the free and allocation may relink, and its allocation and free
	 * records, which they rewrite with the processor they ran on).
	 */
	p = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
	ASSERT_EQ(compound_head(virt_to_page(p)), page);
	unsigned char *last_slot = last_slot_end - s_->size;
	const unsigned int fp_at = s_->red_left_pad + s_->offset;
	const unsigned int tracks_at = s_->red_left_pad + (s_->offset ? s_->offset + sizeof(void *) : s_->inuse);
	std::vector<unsigned char> before_slot(last_slot, last_slot_end);
	*last_slot_end = 0x00;
	slab_log_clear();
	kmem_cache_free(s_, p);
	q = kmem_cache_alloc(s_, GFP_KERNEL);
	EXPECT_TRUE(slab_log_has("Padding overwritten. 0x"));
	EXPECT_EQ(*last_slot_end, POISON_PADDING);
	std::vector<unsigned char> after_slot(last_slot, last_slot_end);
	for (auto *v : { &before_slot, &after_slot }) {
		std::fill(v->begin() + fp_at, v->begin() + fp_at + sizeof(void *), 0);
		std::fill(v->begin() + tracks_at, v->begin() + tracks_at + 2 * sizeof(struct track), 0);
	}
	EXPECT_EQ(before_slot, after_slot);
	kmem_cache_free(s_, q);
}

TEST_F(SlabDebugTest, ValidateFindsDamageInIdleSlabs)
{
	void *a = kmem_cache_alloc(s_, GFP_KERNEL);
	unsigned char *b = (unsigned char *)kmem_cache_alloc(s_, GFP_KERNEL);
	kmem_cache_free(s_, b);
	EXPECT_EQ(validate_slab_cache(s_), 0);
	EXPECT_TRUE(slab_log_texts().empty());

	b[5] = 0x11; /* a write into a free object */
	EXPECT_EQ(validate_slab_cache(s_), 0);
	EXPECT_TRUE(slab_log_has("BUG dbg (Tainted: B): Poison overwritten"));
	EXPECT_EQ(b[5], POISON_FREE);
	kmem_cache_free(s_, a);
}

TEST_F(SlabDebugTest, CallSiteStatistics)
{
	std::vector<char> buf(4096);
	EXPECT_EQ(list_locations(s_, buf.data(), TRACK_ALLOC), 8);
	EXPECT_STREQ(buf.data(), "No data\n");

	void *objs[3];
	for (auto &o : objs)
		o = kmem_cache_alloc(s_, GFP_KERNEL);
	int len = list_locations(s_, buf.data(), TRACK_ALLOC);
	EXPECT_EQ(len, (int)strlen(buf.data()));
	/* One call site, three objects, all of age 0 and allocated by the test's task. */
	EXPECT_EQ(std::string(buf.data()).substr(0, 8), "      3 ");
	EXPECT_NE(std::string(buf.data()).find(" age=0 pid=" + std::to_string(SLAB_ENV_PID)),
		  std::string::npos)
		<< buf.data();
	for (auto &o : objs)
		kmem_cache_free(s_, o);
}

TEST(SlubDebugOption, Parses)
{
	slab_env_boot();
	const struct {
		const char *text;
		int flags;
		const char *prefix;
		int higher_order_off;
		const char *log;
	} cases[] = {
		{ "", 0x10d00, nullptr, 0, nullptr },
		{ "=FZ,dentry", 0x500, "dentry", 0, nullptr },
		{ "=,dentry", 0x10d00, "dentry", 0, nullptr },
		{ "=-", 0, nullptr, 0, nullptr },
		{ "=X", 0, nullptr, 0, "slub_debug option 'X' unknown. skipped" },
		{ "=uTa", 0x210000, nullptr, 0, nullptr },
		{ "=o", 0, nullptr, 1, nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		slub_debug = 0;
		slub_debug_slabs = nullptr;
		disable_higher_order_debug = 0;
		slab_log_clear();
		char buf[32];
		strcpy(buf, c.text);
		EXPECT_EQ(setup_slub_debug(buf), 1);
		EXPECT_EQ(slub_debug, c.flags);
		if (c.prefix)
			EXPECT_STREQ(slub_debug_slabs, c.prefix);
		else
			EXPECT_EQ(slub_debug_slabs, nullptr);
		EXPECT_EQ(disable_higher_order_debug, c.higher_order_off);
		if (c.log)
			EXPECT_TRUE(slab_log_has(c.log));
	}

	/* With a prefix only matching caches get the flags. */
	char buf[] = "=FZ,dentry";
	setup_slub_debug(buf);
	struct kmem_cache *d = kmem_cache_create("dentry_cache", 100, 0, 0, nullptr);
	struct kmem_cache *o = kmem_cache_create("other_cache", 100, 0, SLAB_UNMERGEABLE, nullptr);
	EXPECT_EQ(d->flags & SLAB_DEBUG_FLAGS, SLAB_SANITY_CHECKS | SLAB_RED_ZONE);
	EXPECT_EQ(o->flags & SLAB_DEBUG_FLAGS, 0UL);
	kmem_cache_destroy(d);
	kmem_cache_destroy(o);

	/*
	 * 'O': a cache whose debug data would raise its order loses the data
	 * (red zones, poison, call sites) but keeps its consistency checks.
	 */
	char higher[] = "=FZPUO";
	slub_debug_slabs = nullptr;
	setup_slub_debug(higher);
	struct kmem_cache *h = kmem_cache_create("higher_cache", 4096, 0, 0, nullptr);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->flags & SLAB_DEBUG_FLAGS, SLAB_SANITY_CHECKS);
	EXPECT_EQ(h->size, 4096);
	EXPECT_EQ(oo_order(h->min), 0);
	kmem_cache_destroy(h);
	slub_debug = 0;
	slub_debug_slabs = nullptr;
	disable_higher_order_debug = 0;
}

TEST(SlubOrderOptions, StayInPageAllocatorRange)
{
	slab_env_boot();
	const struct {
		int (*handler)(char *);
		const char *text;
		int *var;
		int want;
	} cases[] = {
		{ setup_slub_max_order, "20", &slub_max_order, 10 },
		{ setup_slub_max_order, "5", &slub_max_order, 5 },
		{ setup_slub_max_order, "-1", &slub_max_order, 0 },
		{ setup_slub_min_order, "2", &slub_min_order, 2 },
		{ setup_slub_min_order, "99", &slub_min_order, 10 },
		{ setup_slub_min_order, "-3", &slub_min_order, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		char buf[8];
		strcpy(buf, c.text);
		EXPECT_EQ(c.handler(buf), 1);
		EXPECT_EQ(*c.var, c.want);
	}
	/* A huge minimum order still gives usable caches. */
	struct kmem_cache *s = kmem_cache_create("order_opts", 64, 0, SLAB_UNMERGEABLE, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_LE(oo_order(s->oo), 10);
	kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL));
	kmem_cache_destroy(s);
	slub_min_order = 0;
	slub_max_order = 3;
}

} // namespace
