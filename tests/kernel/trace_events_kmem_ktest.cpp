/*
 * The allocators' trace events, fired by real allocations: slab objects and
 * kmalloc blocks (from a cache and beyond the largest class, with and
 * without a node) taken and given back, blocks of pages allocated and
 * freed; the in-line allocations and frees of hot paths, which fire the
 * same events; and the lines of records no allocation here can make on
 * demand (a failed page allocation, flag words with bits outside the table).
 */
#include <varno/ktest.h>
#include <varno/gfp.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/slab.h>
#include <varno/slab_fast.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_kmem.h>
#include <varno/trace_printk.h>
#include <varno/tracing.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t BUF = 256 * 1024;

/* The trace's text after fire() ran with the named kmem events on. */
template <typename Fire> char *record_events(const char *const *events, size_t n, char *buf, Fire fire)
{
	char path[80];
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (size_t i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "events/kmem/%s/enable", events[i]);
		ktest_tracefs::write(path, "1");
	}
	fire();
	for (size_t i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "events/kmem/%s/enable", events[i]);
		ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, BUF);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	return buf;
}

struct kt_obj {
	char bytes[72];
};

/* Objects of a cache of its own and kmalloc blocks of each spelling, each line with its pointer and sizes. */
void slab_lines_follow_allocations(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct kmem_cache *cache = kmem_cache_create("kt_trace_obj", sizeof(kt_obj), 0, 0, nullptr);
	KTEST_ASSERT(t, cache);
	static const char *const events[] = { "kmalloc", "kmem_cache_alloc", "kmalloc_node", "kfree",
					      "kmem_cache_free" };
	void *obj = nullptr, *small = nullptr, *node = nullptr, *large = nullptr;
	size_t obj_slot = 0, small_slot = 0, node_slot = 0;
	record_events(events, ARRAY_SIZE(events), buf, [&] {
		obj = kmem_cache_alloc(cache, GFP_KERNEL);
		obj_slot = ksize(obj);
		small = kmalloc(100, GFP_KERNEL | __GFP_ZERO);
		small_slot = ksize(small);
		node = kmalloc_node(200, GFP_NOWAIT, 0);
		node_slot = ksize(node);
		large = kmalloc(5 * PAGE_SIZE + 1, GFP_KERNEL);
		kmem_cache_free(cache, obj);
		kfree(small);
		kfree(node);
		kfree(large);
		kfree(nullptr);
	});
	KTEST_EXPECT(t, obj && small && node && large);
	char l[10][160];
	snprintf(l[0], 160, "kmem_cache_alloc: call_site=");
	snprintf(l[1], 160, " ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=GFP_KERNEL\n", obj, sizeof(kt_obj),
		 obj_slot);
	snprintf(l[2], 160, "kmalloc: call_site=");
	snprintf(l[3], 160, " ptr=%p bytes_req=100 bytes_alloc=%zu gfp_flags=GFP_KERNEL|__GFP_ZERO\n", small,
		 small_slot);
	snprintf(l[4], 160, " ptr=%p bytes_req=200 bytes_alloc=%zu gfp_flags=GFP_NOWAIT node=0\n", node, node_slot);
	snprintf(l[5], 160, " ptr=%p bytes_req=%lu bytes_alloc=%lu gfp_flags=GFP_KERNEL\n", large, 5 * PAGE_SIZE + 1,
		 8 * PAGE_SIZE);
	snprintf(l[6], 160, "kmem_cache_free: call_site=");
	snprintf(l[7], 160, " ptr=%p\n", obj);
	snprintf(l[8], 160, "kfree: call_site=");
	snprintf(l[9], 160, " ptr=%p\n", nullptr);
	const char *const lines[] = { l[0], l[1], l[2], l[3], "kmalloc_node: call_site=", l[4], l[5],
				      l[6], l[7], l[8], l[9] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kmem_cache_destroy(cache);
	ktest_tracefs::read("events/kmem/kmalloc_node/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:gfp_t gfp_flags;\toffset:48;\tsize:4;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:int node;\toffset:52;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s "
				    "node=%d\", REC->call_site, REC->ptr, REC->bytes_req, REC->bytes_alloc, "
				    "(REC->gfp_flags) ? __print_flags(REC->gfp_flags, \"|\", {(unsigned long)((((((((") !=
			    nullptr);
	KTEST_EXPECT(t, strstr(buf, "{(unsigned long)(( gfp_t)0x800000u), \"__GFP_OTHER_NODE\"} ) : \"none\", "
				    "REC->node\n") != nullptr);
	kfree(buf);
}

/*
 * The node spellings without a node, from a cache whose processor list has
 * objects (the allocation fast path): their own events, node -1, and the
 * object cleared when asked.
 */
void node_less_lines_follow_allocations(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct kmem_cache *cache = kmem_cache_create("kt_trace_nodeless", sizeof(kt_obj), 0, 0, nullptr);
	KTEST_ASSERT(t, cache);
	kmem_cache_free(cache, kmem_cache_alloc(cache, GFP_KERNEL));
	kfree(kmalloc(200, GFP_KERNEL));
	static const char *const events[] = { "kmem_cache_alloc_node", "kmalloc_node" };
	kt_obj *obj = nullptr;
	void *block = nullptr;
	size_t obj_slot = 0, block_slot = 0;
	record_events(events, ARRAY_SIZE(events), buf, [&] {
		obj = static_cast<kt_obj *>(kmem_cache_alloc_node(cache, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE));
		obj_slot = ksize(obj);
		block = kmalloc_node(200, GFP_KERNEL, NUMA_NO_NODE);
		block_slot = ksize(block);
	});
	KTEST_ASSERT(t, obj && block);
	bool zero = true;
	for (char c : obj->bytes)
		zero = zero && c == 0;
	KTEST_EXPECT(t, zero);
	char l[2][160];
	snprintf(l[0], 160, " ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=GFP_KERNEL|__GFP_ZERO node=-1\n", obj,
		 sizeof(kt_obj), obj_slot);
	snprintf(l[1], 160, " ptr=%p bytes_req=200 bytes_alloc=%zu gfp_flags=GFP_KERNEL node=-1\n", block,
		 block_slot);
	const char *const lines[] = { "kmem_cache_alloc_node: call_site=", l[0], "kmalloc_node: call_site=", l[1] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kmem_cache_free(cache, obj);
	kfree(block);
	kmem_cache_destroy(cache);
	kfree(buf);
}

/*
 * kmalloc of a size known only at run time, in each spelling: without a
 * node (the processor's list, the object cleared when asked, after a block
 * that was dirtied and given back), for a node, and with the caller's
 * address as call site and the bytes granted reported.
 */
void run_time_size_lines_follow_allocations(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	volatile size_t run_time_size = 100;
	const size_t size = run_time_size;
	const unsigned long caller = 0xffffffff81000000UL;
	kfree(__kmalloc(size, GFP_KERNEL));
	static const char *const events[] = { "kmalloc", "kmalloc_node" };
	void *plain = nullptr, *dirty = nullptr, *zeroed = nullptr, *bound = nullptr, *tracked = nullptr;
	size_t usable = 0;
	bool zero = true;
	record_events(events, ARRAY_SIZE(events), buf, [&] {
		plain = __kmalloc(size, GFP_KERNEL);
		dirty = __kmalloc(size, GFP_KERNEL);
		if (dirty)
			memset(dirty, 0x5a, size);
		kfree(dirty);
		zeroed = __kmalloc_node(size, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE);
		for (size_t i = 0; zeroed && i < size; i++)
			zero = zero && static_cast<char *>(zeroed)[i] == 0;
		bound = __kmalloc_node(size, GFP_NOWAIT, 0);
		tracked = __kmalloc_node_track_caller_usable(size, GFP_KERNEL, NUMA_NO_NODE, caller, &usable);
	});
	KTEST_ASSERT(t, plain && dirty && zeroed && bound && tracked);
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT_EQ(t, usable, ksize(tracked));
	const size_t slot = ksize(plain);
	char l[5][160];
	snprintf(l[0], 160, " ptr=%p bytes_req=100 bytes_alloc=%zu gfp_flags=GFP_KERNEL\n", plain, slot);
	snprintf(l[1], 160, " ptr=%p bytes_req=100 bytes_alloc=%zu gfp_flags=GFP_KERNEL\n", dirty, slot);
	snprintf(l[2], 160, " ptr=%p bytes_req=100 bytes_alloc=%zu gfp_flags=GFP_KERNEL|__GFP_ZERO node=-1\n", zeroed,
		 slot);
	snprintf(l[3], 160, " ptr=%p bytes_req=100 bytes_alloc=%zu gfp_flags=GFP_NOWAIT node=0\n", bound, slot);
	snprintf(l[4], 160, "kmalloc_node: call_site=%lx ptr=%p bytes_req=100 bytes_alloc=%zu gfp_flags=GFP_KERNEL node=-1\n",
		 caller, tracked, slot);
	const char *const lines[] = { "kmalloc: call_site=", l[0], "kmalloc: call_site=", l[1],
				      "kmalloc_node: call_site=", l[2], "kmalloc_node: call_site=", l[3], l[4] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	KTEST_EXPECT(t, __kmalloc(run_time_size - 100, GFP_KERNEL) == ZERO_SIZE_PTR);
	kfree(plain);
	kfree(zeroed);
	kfree(bound);
	kfree(tracked);
	kfree(buf);
}

/*
 * kmalloc of a run-time size in the spellings that name no caller, from
 * one function: without a node (the processor's list), for a node (the
 * full path) and beyond the largest class for no node. here: an address
 * inside this function.
 */
noinline void kmalloc_from_one_site(size_t size, void **blocks, unsigned long *here)
{
	*here = _THIS_IP_;
	blocks[0] = __kmalloc(size, GFP_KERNEL);
	blocks[1] = __kmalloc_node(size, GFP_NOWAIT, 0);
	blocks[2] = __kmalloc_node(size, GFP_KERNEL, NUMA_NO_NODE);
	blocks[3] = __kmalloc_node(4 * PAGE_SIZE + size, GFP_KERNEL, NUMA_NO_NODE);
	barrier();
}

/* The start of the function that holds addr (0 when none does). */
unsigned long function_of(unsigned long addr)
{
	unsigned long size = 0, offset = 0;
	return kallsyms_lookup_size_offset(addr, &size, &offset) ? addr - offset : 0;
}

/* Each line of the entry points that name no caller reports the function that called them as call site. */
void entry_points_report_their_caller(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	volatile size_t run_time_size = 100;
	kfree(__kmalloc(run_time_size, GFP_KERNEL));
	static const char *const events[] = { "kmalloc", "kmalloc_node" };
	void *blocks[4] = {};
	unsigned long here = 0;
	record_events(events, ARRAY_SIZE(events), buf, [&] { kmalloc_from_one_site(run_time_size, blocks, &here); });
	const unsigned long site_fn = function_of(here);
	KTEST_ASSERT(t, site_fn != 0);
	/* Each block's own line (others, such as the probes' arrays, may come between). */
	static const char *const spellings[] = { "__kmalloc", "__kmalloc_node for node 0", "__kmalloc_node",
						 "__kmalloc_node beyond the classes" };
	for (size_t i = 0; i < ARRAY_SIZE(blocks); i++) {
		char needle[40];
		snprintf(needle, sizeof(needle), " ptr=%p ", blocks[i]);
		const char *at = blocks[i] ? strstr(buf, needle) : nullptr;
		unsigned long site = 0;
		if (at) {
			const char *line = at;
			while (line > buf && line[-1] != '\n')
				line--;
			const char *cs = strstr(line, "call_site=");
			if (cs && cs < at)
				site = simple_strtoul(cs + strlen("call_site="), nullptr, 16);
		}
		KTEST_CASE_EQ(t, spellings[i], function_of(site), site_fn);
	}
	for (void *b : blocks) {
		KTEST_EXPECT(t, b != nullptr);
		kfree(b);
	}
	kfree(buf);
}

/* Blocks of pages allocated and freed: order 0 through the per-CPU lists, order 3 from the zone's free lists. */
void page_lines_follow_allocations(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static const char *const events[] = { "mm_page_alloc", "mm_page_alloc_zone_locked", "mm_page_free" };
	struct page *one = nullptr, *eight = nullptr;
	record_events(events, ARRAY_SIZE(events), buf, [&] {
		one = alloc_pages(GFP_KERNEL, 0);
		eight = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 3);
		if (one)
			__free_pages(one, 0);
		if (eight)
			__free_pages(eight, 3);
	});
	KTEST_ASSERT(t, one && eight);
	char l[5][160];
	snprintf(l[0], 160, "mm_page_alloc: page=%p pfn=%lu order=0 migratetype=0 gfp_flags=GFP_KERNEL\n", one,
		 page_to_pfn(one));
	snprintf(l[1], 160, "mm_page_alloc_zone_locked: page=%p pfn=%lu order=3 migratetype=0 percpu_refill=0\n",
		 eight, page_to_pfn(eight));
	snprintf(l[2], 160, "mm_page_alloc: page=%p pfn=%lu order=3 migratetype=0 gfp_flags=GFP_KERNEL|__GFP_NOWARN\n",
		 eight, page_to_pfn(eight));
	snprintf(l[3], 160, "mm_page_free: page=%p pfn=%lu order=0\n", one, page_to_pfn(one));
	snprintf(l[4], 160, "mm_page_free: page=%p pfn=%lu order=3\n", eight, page_to_pfn(eight));
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/kmem/mm_page_alloc/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:int migratetype;\toffset:32;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"page=%p pfn=%lu order=%d migratetype=%d gfp_flags=%s\", REC->pfn "
				    "!= -1UL ? (((struct page *)vmemmap_base) + (REC->pfn)) : ((void *)0), REC->pfn "
				    "!= -1UL ? REC->pfn : 0, REC->order, REC->migratetype, (REC->gfp_flags) ?") !=
			    nullptr);
	kfree(buf);
}

/* Each firing and the text its line must hold (after head and a null pointer, when head is given). */
struct firing {
	void (*fire)(struct page *page);
	const char *head;
	const char *text;
};

const firing firings[] = {
	{ [](struct page *) { trace_kmalloc(1, nullptr, 8, 8, 0); }, nullptr, "bytes_alloc=8 gfp_flags=none\n" },
	{ [](struct page *) { trace_kmalloc(2, nullptr, 8, 8, 0x24000C0); }, nullptr, "bytes_alloc=8 gfp_flags=GFP_KERNEL\n" },
	{ [](struct page *) { trace_kmalloc(3, nullptr, 8, 8, 0x24080C0); }, nullptr,
	  "bytes_alloc=8 gfp_flags=GFP_KERNEL|__GFP_ZERO\n" },
	{ [](struct page *) { trace_kmalloc(4, nullptr, 8, 8, 0x24000C0 | 0x4000000); }, nullptr,
	  "bytes_alloc=8 gfp_flags=GFP_KERNEL|0x4000000\n" },
	{ [](struct page *) { trace_kmalloc(5, nullptr, 8, 8, 0x2080020 | 0x200); }, nullptr,
	  "bytes_alloc=8 gfp_flags=GFP_ATOMIC|__GFP_NOWARN\n" },
	{ [](struct page *) { trace_mm_page_alloc(nullptr, 10, 0x24000C0, 1); },
	  "mm_page_alloc: page=", " pfn=0 order=10 migratetype=1 gfp_flags=GFP_KERNEL\n" },
	{ [](struct page *) { trace_mm_page_alloc_zone_locked(nullptr, 0, 2); },
	  "mm_page_alloc_zone_locked: page=", " pfn=0 order=0 migratetype=2 percpu_refill=1\n" },
	{ [](struct page *p) { trace_mm_page_alloc_extfrag(p, 0, 9, 0, 1); }, nullptr,
	  " alloc_order=0 fallback_order=9 pageblock_order=9 alloc_migratetype=0 fallback_migratetype=1 "
	  "fragmenting=0 change_ownership=" },
	{ [](struct page *p) { trace_mm_page_alloc_extfrag(p, 2, 8, 0, 1); }, nullptr,
	  " alloc_order=2 fallback_order=8 pageblock_order=9 alloc_migratetype=0 fallback_migratetype=1 "
	  "fragmenting=1 change_ownership=" },
	{ [](struct page *p) { trace_mm_page_free_batched(p, 1); }, nullptr, " order=0 cold=1\n" },
};

/* Flag words at the edges of the table, a failed allocation, and the fragmenting test of a fallback. */
void lines_at_table_edges(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT(t, page);
	static const char *const events[] = { "kmalloc", "mm_page_alloc", "mm_page_alloc_zone_locked",
					      "mm_page_alloc_extfrag", "mm_page_free_batched" };
	char want[192];
	for (const firing &f : firings) {
		record_events(events, ARRAY_SIZE(events), buf, [&] { f.fire(page); });
		if (f.head)
			snprintf(want, sizeof(want), "%s%p%s", f.head, nullptr, f.text);
		else
			strscpy(want, f.text, sizeof(want));
		KTEST_CASE_EQ(t, f.text, strstr(buf, want) != nullptr, true);
	}
	/* A page recorded by frame number prints at its own page structure. */
	char line[96];
	snprintf(line, sizeof(line), "mm_page_free_batched: page=%p pfn=%lu order=0 cold=1\n", page, page_to_pfn(page));
	KTEST_EXPECT(t, strstr(buf, line) != nullptr);
	/* The fallback changed the ownership exactly when the block's pageblock has the requested type now. */
	const int mt = (int)get_pfnblock_flags_mask(page, page_to_pfn(page), 2, 7);
	record_events(events, ARRAY_SIZE(events), buf, [&] { trace_mm_page_alloc_extfrag(page, 0, 1, mt, 5); });
	KTEST_EXPECT(t, strstr(buf, "fallback_migratetype=5 fragmenting=1 change_ownership=1\n") != nullptr);
	record_events(events, ARRAY_SIZE(events), buf, [&] { trace_mm_page_alloc_extfrag(page, 0, 1, mt + 1, 5); });
	KTEST_EXPECT(t, strstr(buf, "fallback_migratetype=5 fragmenting=1 change_ownership=0\n") != nullptr);
	__free_pages(page, 0);
	kfree(buf);
}

/*
 * The in-line allocations and frees that hot paths compile into their own
 * bodies (varno/slab_fast.h) fire the same events as the entry points: a
 * probe on any of their events sends them to the full paths. Each event on
 * alone, from a cache whose processor list has objects, where the in-line
 * path would otherwise succeed.
 */
void inline_paths_fire_their_events(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct kmem_cache *cache = kmem_cache_create("kt_trace_inline", sizeof(kt_obj), 0, 0, nullptr);
	KTEST_ASSERT(t, cache);
	kmem_cache_free_inline(cache, kmem_cache_alloc_node_inline(cache, GFP_KERNEL, NUMA_NO_NODE));
	size_t usable = 0;
	kfree_inline(kmalloc_track_caller_usable_inline(200, GFP_KERNEL, NUMA_NO_NODE, _RET_IP_, &usable));

	static const char *const alloc_node[] = { "kmem_cache_alloc_node" };
	static const char *const kmalloc_node[] = { "kmalloc_node" };
	static const char *const cache_free[] = { "kmem_cache_free" };
	void *obj = nullptr, *block = nullptr;
	char l[160];

	record_events(alloc_node, 1, buf, [&] { obj = kmem_cache_alloc_node_inline(cache, GFP_KERNEL, NUMA_NO_NODE); });
	KTEST_ASSERT(t, obj);
	snprintf(l, sizeof(l), " ptr=%p bytes_req=%zu", obj, sizeof(kt_obj));
	KTEST_EXPECT(t, strstr(buf, l) != nullptr);
	record_events(kmalloc_node, 1, buf, [&] {
		block = kmalloc_track_caller_usable_inline(200, GFP_KERNEL, NUMA_NO_NODE, _RET_IP_, &usable);
	});
	KTEST_ASSERT(t, block);
	snprintf(l, sizeof(l), " ptr=%p bytes_req=200", block);
	KTEST_EXPECT(t, strstr(buf, l) != nullptr);
	kfree_inline(block);
	record_events(cache_free, 1, buf, [&] { kmem_cache_free_inline(cache, obj); });
	snprintf(l, sizeof(l), " ptr=%p\n", obj);
	KTEST_EXPECT(t, strstr(buf, "kmem_cache_free: call_site=") != nullptr && strstr(buf, l) != nullptr);
	kmem_cache_destroy(cache);
	kfree(buf);
}

} // namespace

/*
 * An allocation from no cache (a class not made yet) returns NULL with its
 * event on, by every entry point that takes a cache: the line says NULL and
 * no size, rather than the event reading the sizes of a cache that is not.
 */
static void no_cache_lines_say_no_size(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static const char *const events[] = { "kmem_cache_alloc", "kmem_cache_alloc_node", "kmalloc", "kmalloc_node" };
	void *got[4] = { buf, buf, buf, buf };
	record_events(events, ARRAY_SIZE(events), buf, [&] {
		got[0] = kmem_cache_alloc(nullptr, GFP_KERNEL);
		got[1] = kmem_cache_alloc_node(nullptr, GFP_KERNEL, 0);
		got[2] = kmem_cache_alloc_trace(nullptr, GFP_KERNEL, 40);
		got[3] = kmem_cache_alloc_node_trace(nullptr, GFP_KERNEL, 0, 40);
	});
	for (void *p : got)
		KTEST_EXPECT(t, p == nullptr);
	char l[4][96];
	snprintf(l[0], 96, " ptr=%p bytes_req=0 bytes_alloc=0 gfp_flags=GFP_KERNEL\n", nullptr);
	snprintf(l[1], 96, " ptr=%p bytes_req=0 bytes_alloc=0 gfp_flags=GFP_KERNEL node=0\n", nullptr);
	snprintf(l[2], 96, " ptr=%p bytes_req=40 bytes_alloc=0 gfp_flags=GFP_KERNEL\n", nullptr);
	snprintf(l[3], 96, " ptr=%p bytes_req=40 bytes_alloc=0 gfp_flags=GFP_KERNEL node=0\n", nullptr);
	const char *const lines[] = { "kmem_cache_alloc: call_site=", l[0], "kmem_cache_alloc_node: call_site=", l[1],
				      "kmalloc: call_site=", l[2], "kmalloc_node: call_site=", l[3] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kfree(buf);
}

KTEST_SUITE(trace_events_kmem, KTEST_CASE(slab_lines_follow_allocations),
	    KTEST_CASE(node_less_lines_follow_allocations), KTEST_CASE(run_time_size_lines_follow_allocations),
	    KTEST_CASE(entry_points_report_their_caller),
	    KTEST_CASE(page_lines_follow_allocations),
	    KTEST_CASE(lines_at_table_edges),
	    KTEST_CASE(inline_paths_fire_their_events), KTEST_CASE(no_cache_lines_say_no_size));
