/*
 * Socket buffers over the host object allocator: every header, data area and
 * fragment is a real host allocation, so the live-object count shows what a
 * free released and what it kept.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <vector>

#include "host_prefix.h"
#include <varno/skbuff.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "skbuff_env.h"

namespace {

// Exercises socket buffer allocation, sharing, release and in-place edits, and judges them by how
// many slab objects stay alive. SetUp takes a baseline, live() reports the difference from it, and
// TearDown demands that the baseline is reached again, so a leak and a double free both show. An
// ordinary buffer counts as two objects, its header and its data area; a fast-clone pair is also
// two, because both headers share one object. Edit builds on the fixture with one ready buffer for
// the tests that move data, tail and lengths.
class SkbTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		skb_env_init_caches();
		skb_env_reset();
		// Headers left parked by earlier work must go before the baseline is read; a flush during
		// the test would otherwise take the count below it.
		__kfree_skb_flush();
		base = slab_host_live_objects();
	}
	void TearDown() override
	{
		// Headers parked by napi_consume_skb are still live objects, so they are returned before
		// the comparison.
		__kfree_skb_flush();
		EXPECT_EQ(slab_host_live_objects(), base) << "objects leaked or freed twice";
		// Fragment heads come from the test environment's own allocator, so they have a counter of
		// their own.
		EXPECT_EQ(skb_env().frags_out, 0);
	}
	long live() const { return slab_host_live_objects() - base; }
	long base = 0;
};

int dataref(const sk_buff *skb) { return atomic_read(&skb_shinfo(skb)->dataref); }

/* What skb_clone does to a fast-clone pair: the partner shares the data area. */
sk_buff *lend_partner(sk_buff *skb)
{
	// Works only for a buffer from alloc_skb_fclone, whose header is the first member of the pair.
	auto *pair = reinterpret_cast<sk_buff_fclones *>(skb);
	sk_buff *n = &pair->skb2;
	// Saved because the header copy brings over the original's mark, and the partner must keep its
	// own to be freed as the second half of a pair.
	unsigned fclone = n->fclone;

	memcpy(n, skb, offsetof(sk_buff, tail));
	// The copy stops at tail, so the fields needed from there on are set by hand.
	n->fclone = fclone;
	n->tail = skb->tail;
	n->end = skb->end;
	n->head = skb->head;
	n->data = skb->data;
	atomic_set(&n->users, 1);
	n->cloned = skb->cloned = 1;
	// Two counts now stand at two: dataref for the shared data area and fclone_ref for the object
	// holding both headers. Each free drops both by one.
	atomic_inc(&skb_shinfo(skb)->dataref);
	atomic_set(&pair->fclone_ref, 2);
	return n;
}

TEST_F(SkbTest, DataAreaTakesTheSlabSlackAsTailroom)
{
	/* The plain allocation and the fast-clone pair's first header, each through its own body. */
	const struct {
		const char *name;
		sk_buff *(*alloc)(unsigned int, gfp_t);
		unsigned fclone;
	} allocs[] = {
		{ "alloc_skb", alloc_skb, SKB_FCLONE_UNAVAILABLE },
		{ "alloc_skb_fclone", alloc_skb_fclone, SKB_FCLONE_ORIG },
	};
	for (const auto &a : allocs)
	for (unsigned size : { 0u, 1u, 64u, 100u, 1500u, 4000u }) {
		SCOPED_TRACE(a.name);
		SCOPED_TRACE(size);
		sk_buff *skb = a.alloc(size, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		// The allocator may grant more than was asked for, and the expected end is worked out from
		// the real size.
		const size_t granted = malloc_usable_size(skb->head);
		EXPECT_EQ(skb->len, 0u);
		EXPECT_EQ(skb->data, skb->head);
		EXPECT_EQ(skb->tail, 0u);
		EXPECT_EQ(skb->end, granted - SKB_SHINFO_RECORD_SIZE);
		// The request is rounded up to 64 bytes: 100 becomes 128 and 1500 becomes 1536.
		EXPECT_GE(skb->end, (size + 63) & ~63u);
		EXPECT_EQ(skb_tailroom(skb), (int)skb->end);
		EXPECT_EQ(skb->truesize, skb->end + 256 + 320);
		EXPECT_EQ(atomic_read(&skb->users), 1);
		EXPECT_EQ(dataref(skb), 1);
		EXPECT_EQ(skb->mac_header, 0xFFFF);
		EXPECT_EQ(skb->transport_header, 0xFFFF);
		EXPECT_EQ(skb->network_header, 0);
		EXPECT_EQ(skb->fclone, a.fclone);
		EXPECT_EQ(skb->cloned, 0);
		EXPECT_EQ(skb->pfmemalloc, 0);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
		EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
		EXPECT_EQ(live(), 2);
		kfree_skb(skb);
	}
}

TEST_F(SkbTest, FailedAllocationLeavesNothingBehind)
{
	/* __alloc_skb with either flag, and the two forms with the flag folded in. */
	sk_buff *(*const allocs[])(int flags) = {
		[](int flags) { return __alloc_skb(100, GFP_KERNEL, flags, -1); },
		[](int flags) { return flags ? alloc_skb_fclone(100, GFP_KERNEL) : alloc_skb(100, GFP_KERNEL); },
	};
	for (auto alloc : allocs) {
		for (int flags : { 0, SKB_ALLOC_FCLONE }) {
			for (long succeed : { 0L, 1L }) { /* the header fails, or the data area */
				SlabHostFailAfter fail(succeed);
				EXPECT_EQ(alloc(flags), nullptr) << flags << " " << succeed;
			}
			// In the second round the header was already allocated when the data area failed, so
			// zero here shows that it was given back.
			EXPECT_EQ(live(), 0);
		}
	}
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(alloc_skb_head(GFP_KERNEL), nullptr);
	}
}

TEST_F(SkbTest, HeadOnlyHeaderHasNoDataArea)
{
	sk_buff *skb = alloc_skb_head(GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->head, nullptr);
	EXPECT_EQ(skb->truesize, sizeof(sk_buff));
	EXPECT_EQ(skb->mac_header, 0xFFFF);
	EXPECT_EQ(live(), 1);
	kfree_skb(skb);
}

TEST_F(SkbTest, FastClonePairIsFreedWithItsLastHeader)
{
	/* Never lent: freed at once. */
	sk_buff *skb = alloc_skb_fclone(200, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	auto *pair = reinterpret_cast<sk_buff_fclones *>(skb);
	EXPECT_EQ(skb->fclone, SKB_FCLONE_ORIG);
	EXPECT_EQ(pair->skb2.fclone, SKB_FCLONE_CLONE);
	// The partner does not count until it is lent, so a lone first header frees the pair.
	EXPECT_EQ(atomic_read(&pair->fclone_ref), 1);
	EXPECT_EQ(live(), 2);
	consume_skb(skb);
	EXPECT_EQ(live(), 0);

	/* Either header may go first; the pair and the data go with the second. */
	for (bool orig_first : { true, false }) {
		SCOPED_TRACE(orig_first);
		skb = alloc_skb_fclone(200, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		sk_buff *clone = lend_partner(skb);
		kfree_skb(orig_first ? skb : clone);
		EXPECT_EQ(live(), 2) << "the first free released the pair or the data";
		// Reading through clone works in either order: the pair object is still allocated, and
		// both headers point to the same data area.
		EXPECT_EQ(dataref(clone), 1);
		kfree_skb(orig_first ? clone : skb);
		EXPECT_EQ(live(), 0);
	}
}

TEST_F(SkbTest, PayloadOnlyHeaderReleasesBothHalvesOfDataref)
{
	for (bool nohdr_first : { true, false }) {
		SCOPED_TRACE(nohdr_first);
		sk_buff *skb = alloc_skb(100, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		sk_buff *other = alloc_skb_head(GFP_KERNEL);
		ASSERT_NE(other, nullptr);
		// The second header is wired up by hand. It needs end as well as head, because the shared
		// information with dataref is found from both.
		other->head = skb->head;
		other->data = skb->data;
		other->end = skb->end;
		other->cloned = skb->cloned = 1;
		other->nohdr = 1;
		// The low half counts all headers on the data area, the high half those that use only the
		// payload: here two headers, one of them payload-only.
		atomic_set(&skb_shinfo(skb)->dataref, 2 + (1 << SKB_DATAREF_SHIFT));
		EXPECT_TRUE(skb_cloned(skb));

		kfree_skb(nohdr_first ? other : skb);
		EXPECT_EQ(live(), 2) << "the data area went with the first header";
		// Freeing the payload-only header takes one from each half and leaves 1; freeing the full
		// one lowers only the low half.
		EXPECT_EQ(dataref(nohdr_first ? skb : other), nohdr_first ? 1 : 1 + (1 << SKB_DATAREF_SHIFT));
		kfree_skb(nohdr_first ? skb : other);
		EXPECT_EQ(live(), 0);
	}
}

TEST_F(SkbTest, FreeingDropsReferencesThenReleasesEverything)
{
	kfree_skb(nullptr);
	consume_skb(nullptr);
	napi_consume_skb(nullptr, 64);

	// Static because the callbacks are plain function pointers and cannot capture locals; they are
	// reset below so that a repeated run starts from zero.
	static int destructed;
	static unsigned ubuf_calls;
	static bool ubuf_success;
	destructed = 0;
	ubuf_calls = 0;
	sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb->destructor = [](sk_buff *) { destructed++; };
	// The extra reference raises users to 2, so the next free only drops it to 1 and must not run
	// the destructor.
	skb_get(skb);
	kfree_skb(skb);
	EXPECT_EQ(destructed, 0);
	EXPECT_EQ(atomic_read(&skb->users), 1);

	/* Page fragments, a zero-copy completion and a chain of further buffers. */
	page *pages[2] = { reinterpret_cast<page *>(uintptr_t(0x1000)), reinterpret_cast<page *>(uintptr_t(0x2000)) };
	skb_shared_info *sh = skb_shinfo(skb);
	sh->nr_frags = 2;
	sh->frags[0].page = pages[0];
	sh->frags[1].page = pages[1];
	ubuf_info uarg = { [](ubuf_info *, bool ok) { ubuf_calls++; ubuf_success = ok; }, nullptr, 0 };
	// The flag tells the release that destructor_arg holds a completion to call.
	sh->tx_flags = SKBTX_DEV_ZEROCOPY;
	sh->destructor_arg = &uarg;
	sk_buff *c1 = alloc_skb(10, GFP_KERNEL), *c2 = alloc_skb(10, GFP_KERNEL);
	ASSERT_TRUE(c1 && c2);
	c1->next = c2;
	sh->frag_list = c1;

	consume_skb(skb);
	EXPECT_EQ(destructed, 1);
	// These made-up pages lie outside the pool, so put_page merely records them, here once each
	// and in fragment order.
	EXPECT_EQ(skb_env().put_pages, (std::vector<page *>{ pages[0], pages[1] }));
	EXPECT_EQ(ubuf_calls, 1u);
	EXPECT_TRUE(ubuf_success);
	EXPECT_EQ(live(), 0);
}

TEST_F(SkbTest, StolenHeadStaysWithItsNewOwner)
{
	sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	unsigned char *head = skb->head;
	kfree_skb_partial(skb, true);
	// Only the header was freed; the object left is the data area, which the test now owns and
	// frees itself.
	EXPECT_EQ(live(), 1);
	kfree(head);

	skb = alloc_skb(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	kfree_skb_partial(skb, false);
}

TEST_F(SkbTest, BuiltBufferWrapsTheCallersArea)
{
	void *area = kmalloc(1000, GFP_KERNEL);
	const unsigned granted = (unsigned)malloc_usable_size(area);
	// Size 0 means the area came from kmalloc and its real size is to be asked of the allocator.
	sk_buff *skb = build_skb(area, 0);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->head, area);
	EXPECT_EQ(skb->end, granted - SKB_SHINFO_RECORD_SIZE);
	EXPECT_EQ(skb->truesize, granted + SKB_HEAD_RECORD_SIZE);
	EXPECT_EQ(skb->head_frag, 0);
	EXPECT_EQ(dataref(skb), 1);
	kfree_skb(skb);

	/* A given size is believed; the shared information sits at its end. */
	area = kmalloc(2048, GFP_KERNEL);
	skb = __build_skb(area, 1024);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->end, 1024u - SKB_SHINFO_RECORD_SIZE);
	EXPECT_EQ(skb->truesize, 1024u + SKB_HEAD_RECORD_SIZE);
	kfree_skb(skb);
}

TEST_F(SkbTest, ReceiveBuffersUpToAPageComeFromFragments)
{
	net_device dev{};
	napi_struct napi{};

	napi.dev = &dev;
	struct Case {
		unsigned len;
		gfp_t gfp;
		bool frag;
	} cases[] = {
		{ 0, GFP_ATOMIC, true },
		{ 3712, GFP_ATOMIC, true },
		{ 3713, GFP_ATOMIC, false },
		{ 100, GFP_KERNEL, false }, /* may reclaim: the slab */
		{ 100, GFP_ATOMIC | GFP_DMA, false },
	};
	// The cases straddle the limit: 3712 bytes still fit a page fragment, 3713 go to the slab.
	// Both entry points must choose alike.
	for (bool use_napi : { false, true }) {
		for (const Case &c : cases) {
			SCOPED_TRACE(testing::Message() << c.len << " napi " << use_napi);
			skb_env().frag_calls = 0;
			sk_buff *skb = use_napi ? __napi_alloc_skb(&napi, c.len, c.gfp)
						: __netdev_alloc_skb(&dev, c.len, c.gfp);
			ASSERT_NE(skb, nullptr);
			EXPECT_EQ(skb->dev, &dev);
			EXPECT_EQ(skb_headroom(skb), NET_SKB_PAD);
			EXPECT_GE(skb_tailroom(skb), (int)c.len);
			EXPECT_EQ(skb->head_frag, c.frag);
			EXPECT_EQ(skb_env().frag_calls, c.frag ? 1 : 0);
			if (c.frag) {
				// Headroom and data are rounded up to 64 together, then the shared information
				// record is added; truesize counts the header on top.
				const unsigned fragsz = ((c.len + NET_SKB_PAD + 63) & ~63u) + SKB_SHINFO_RECORD_SIZE;
				EXPECT_EQ(skb_env().last_fragsz, fragsz);
				EXPECT_EQ(skb->truesize, fragsz + SKB_HEAD_RECORD_SIZE);
				EXPECT_EQ(skb_env().frags_out, 1);
			}
			kfree_skb(skb);
		}
	}
	// The buffer must take over the reserve mark of the fragment cache it was cut from.
	skb_env().frag_pfmemalloc = true;
	sk_buff *skb = netdev_alloc_skb(&dev, 100);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->pfmemalloc, 1);
	kfree_skb(skb);
}

TEST_F(SkbTest, FailedReceiveAllocationReturnsTheFragment)
{
	net_device dev{};
	skb_env().frag_fail = true;
	EXPECT_EQ(netdev_alloc_skb(&dev, 100), nullptr);
	skb_env().frag_fail = false;
	{
		SlabHostFailAfter fail(0); /* the header */
		EXPECT_EQ(netdev_alloc_skb(&dev, 100), nullptr);
	}
	// The first call failed in the cache; the second got a fragment and had to return it when the
	// header failed.
	EXPECT_EQ(skb_env().frag_calls, 2);
	EXPECT_EQ(skb_env().frags_out, 0);
}

TEST_F(SkbTest, PolledConsumersReturnHeadersSixtyFourAtATime)
{
	std::vector<sk_buff *> skbs;
	for (int i = 0; i < 64; i++) {
		skbs.push_back(alloc_skb(32, GFP_KERNEL));
		ASSERT_NE(skbs.back(), nullptr);
	}
	for (int i = 0; i < 63; i++)
		napi_consume_skb(skbs[i], 64);
	// A parked header has already lost its data area, so 63 of them count 63, and the untouched
	// buffer adds two.
	EXPECT_EQ(live(), 63 + 1 + 1) << "63 parked headers and the last buffer";
	// The 64th header fills the array, which sends the whole batch back.
	napi_consume_skb(skbs[63], 64);
	EXPECT_EQ(live(), 0);

	/* A pair is not parked; a partial array goes with the flush. */
	sk_buff *pair = alloc_skb_fclone(32, GFP_KERNEL), *one = alloc_skb(32, GFP_KERNEL);
	ASSERT_TRUE(pair && one);
	napi_consume_skb(pair, 64);
	napi_consume_skb(one, 64);
	// The pair went at once; what remains is the parked header of the single buffer.
	EXPECT_EQ(live(), 1);
	__kfree_skb_flush();
	EXPECT_EQ(live(), 0);

	/* Outside device polling: the device layer's any-context free. */
	one = alloc_skb(32, GFP_KERNEL);
	napi_consume_skb(one, 0);
	ASSERT_EQ(skb_env().any_context_frees, std::vector<sk_buff *>{ one });
	// The recorder only notes the buffer, so it is still whole and the test frees it.
	EXPECT_EQ(live(), 2);
	consume_skb(one);
}

// Gives each test an empty buffer with 32 bytes of headroom, allocated after the baseline is
// taken.
struct Edit : SkbTest {
	sk_buff *skb = nullptr;
	void SetUp() override
	{
		SkbTest::SetUp();
		skb = alloc_skb(128, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		skb_reserve(skb, 32);
	}
	void TearDown() override
	{
		// Must come before the base TearDown, which would otherwise count this buffer as leaked.
		kfree_skb(skb);
		SkbTest::TearDown();
	}
};

TEST_F(Edit, HeadAndTailGrowToTheirBounds)
{
	// Read from the buffer rather than computed from 128, since slab slack adds to it.
	const int tailroom = skb_tailroom(skb);
	unsigned char *old_tail = skb_tail_pointer(skb);
	EXPECT_EQ(skb_put(skb, (unsigned)tailroom), old_tail);
	EXPECT_EQ(skb_tailroom(skb), 0);
	EXPECT_EQ(skb_push(skb, 32), skb->head);
	EXPECT_EQ(skb->len, (unsigned)tailroom + 32);
	EXPECT_EQ(skb_headroom(skb), 0);

	// A pull longer than the packet returns null and moves nothing, as the next check confirms.
	EXPECT_EQ(skb_pull(skb, skb->len + 1), nullptr);
	EXPECT_EQ(skb->data, skb->head);
	EXPECT_EQ(skb_pull(skb, 10), skb->head + 10);
	EXPECT_EQ(skb->len, (unsigned)tailroom + 22);
	/* The unchecked pull of a header known to be there moves the same way. */
	EXPECT_EQ(__skb_pull(skb, 2), skb->head + 12);
	EXPECT_EQ(skb->len, (unsigned)tailroom + 20);

	skb_trim(skb, 5);
	EXPECT_EQ(skb->len, 5u);
	EXPECT_EQ(skb_tail_pointer(skb), skb->data + 5);
}

TEST_F(Edit, OverrunsStopTheSystem)
{
	EXPECT_DEATH(skb_put(skb, (unsigned)skb_tailroom(skb) + 1), "kernel BUG at .*skbuff_edits");
	// The tail offset is 32, and adding 0xFFFFFFFF wraps it to 31 in 32 bits, which looks in
	// bounds. The overrun has to be caught all the same.
	EXPECT_DEATH(skb_put(skb, 0xFFFFFFFFu), "kernel BUG at .*skbuff_edits");
	EXPECT_DEATH(skb_push(skb, 33), "kernel BUG at .*skbuff_edits");
	/* Pulling into paged data. */
	skb_put(skb, 8);
	// Fakes 100 paged bytes behind 8 linear ones. Pulling 9 would leave len at 99, below data_len.
	skb->len += 100;
	skb->data_len = 100;
	EXPECT_DEATH(skb_pull(skb, 9), "kernel BUG at .*skbuff_edits");
	EXPECT_DEATH(__skb_pull(skb, 9), "");
	skb->len -= 100;
	skb->data_len = 0;
}

TEST_F(Edit, ChainedPutGrowsTheHeadBuffer)
{
	sk_buff *last = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(last, nullptr);
	skb_shinfo(skb)->frag_list = last;
	skb_put(skb, 4);
	// Growing a chained buffer also adds to the head's len and data_len: 4 + 10 gives 14, of which
	// 10 are not linear.
	pskb_put(skb, last, 10);
	EXPECT_EQ(last->len, 10u);
	EXPECT_EQ(skb->len, 14u);
	EXPECT_EQ(skb->data_len, 10u);
	// When both arguments are the same buffer, the bytes are its own linear data and data_len
	// stays 0.
	pskb_put(last, last, 6);
	EXPECT_EQ(last->len, 16u);
	EXPECT_EQ(last->data_len, 0u);
	skb->len = 4;
	skb->data_len = 0;
}

TEST_F(Edit, PullKeepsTheChecksumTrue)
{
	unsigned char *p = skb_put(skb, 40);
	for (int i = 0; i < 40; i++)
		p[i] = (unsigned char)(i * 7 + 3);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, 40, 0);
	ASSERT_EQ(skb_pull_rcsum(skb, 14), skb->data);
	// Of 40 bytes 26 remain. Both sums are folded first, because unfolded 32-bit sums of the same
	// bytes can differ.
	EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, 26, 0)));
	EXPECT_EQ(skb_pull_rcsum(skb, 27), nullptr);

	/* A partial checksum that now starts before the data is dropped; one after it stays. */
	for (unsigned start_at : { 0u, 10u }) {
		skb->ip_summed = CHECKSUM_PARTIAL;
		// csum_start counts from head. After pulling 4 bytes, a start at 0 lies 4 before the data,
		// while one at 10 is still 6 past it.
		skb->csum_start = (u16)(skb_headroom(skb) + start_at);
		skb_pull_rcsum(skb, 4);
		EXPECT_EQ(skb->ip_summed, start_at ? CHECKSUM_PARTIAL : CHECKSUM_NONE);
	}
}

TEST_F(Edit, TrimLeavesPagedBuffersAlone)
{
	skb_put(skb, 20);
	skb->len += 50;
	skb->data_len = 50;
	skb_trim(skb, 10);
	// 20 linear and 50 faked paged bytes: the length stays 70 although 10 was asked for.
	EXPECT_EQ(skb->len, 70u);
	skb->len = 20;
	skb->data_len = 0;
}

} // namespace
