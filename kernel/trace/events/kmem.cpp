/*
 * Trace events of the allocators (system "kmem"): slab objects and kmalloc
 * blocks allocated and freed, and the page allocator's blocks allocated,
 * freed, taken from the free lists, drained from the per-CPU lists and
 * taken from another migrate type. Pages are recorded by frame number; a
 * line shows the page structure's address as the reader's memory map puts
 * it, and allocation flags by the names of the allocation-flag table.
 */
#include "../trace_event_class.h"
#include "gfp_flags.h"

#include <varno/trace_events_kmem.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <asm/page_64.h>

namespace {

// Records slab, kmalloc and page-allocator activity in fixed-size records. Fill functions reduce a
// struct page to its frame number, and output functions turn that back into a page address, so the
// records hold no page pointers. Where a page may be missing, pfn_of stores all bits set, and the
// matching output and format string test for that value; the other page events need a real page.
// The allocation classes print their flags through print_gfp and describe them to outside readers
// with GFP_FLAGS_FMT. No class stores strings, although the records end in an empty __data member.
const char KMEM[] = "kmem";

/* A page by frame number; a missing one as all bits set. */
unsigned long pfn_of(struct page *page) { return page ? page_to_pfn(page) : ~0UL; }

/* The page structure of a recorded frame, in the reader's memory map. */
const void *page_at(unsigned long pfn) { return reinterpret_cast<const void *>(vmemmap_base + pfn * 64); }

/* ---- slab objects and kmalloc ---- */

struct trace_event_raw_kmem_alloc {
	struct trace_entry ent;
	unsigned long call_site;
	// Kept as an address only: nothing here reads the object, which may be long freed when the
	// line is printed. A null pointer is stored as it is.
	const void *ptr;
	size_t bytes_req;
	// The room actually set aside, next to the room asked for. Their difference is the slack of
	// one allocation: 100 bytes requested and 128 given leave 28 unused.
	size_t bytes_alloc;
	gfp_t gfp_flags;
	char __data[0];
};
// The members end at 16 + 4 * 8 + 4 = 52, but alignment rounds the size up to 56. Both numbers are
// checked because the size alone would not notice a 4-byte member added in the padding.
static_assert(sizeof(trace_event_raw_kmem_alloc) == 56 && __builtin_offsetof(trace_event_raw_kmem_alloc, __data) == 52);

void fill_kmem_alloc(trace_event_raw_kmem_alloc *e, unsigned long call_site, const void *ptr, size_t bytes_req,
		     size_t bytes_alloc, gfp_t gfp_flags)
{
	e->call_site = call_site;
	e->ptr = ptr;
	e->bytes_req = bytes_req;
	e->bytes_alloc = bytes_alloc;
	e->gfp_flags = gfp_flags;
}
void output_kmem_alloc(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_kmem_alloc>(ent);
	// The line is built in pieces: this call stops after the equals sign, print_gfp appends the
	// flags, and the newline comes last. Moving one of the calls would break the line.
	trace_seq_printf(s, "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=", e->call_site, e->ptr,
			 e->bytes_req, e->bytes_alloc);
	print_gfp(s, e->gfp_flags);
	trace_seq_putc(s, '\n');
}
const struct ftrace_event_field kmem_alloc_fields[] = {
	TRACE_FIELD(trace_event_raw_kmem_alloc, "unsigned long", call_site, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc, "const void *", ptr, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc, "size_t", bytes_req, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc, "size_t", bytes_alloc, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc, "gfp_t", gfp_flags, 0),
};
// GFP_FLAGS_FMT is joined on as a string literal and supplies the argument for the last %s. It
// stands for the flag names that print_gfp writes in the kernel's own output.
const char print_fmt_kmem_alloc[] =
	"\"call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s\", REC->call_site, REC->ptr, "
	"REC->bytes_req, REC->bytes_alloc, " GFP_FLAGS_FMT;

struct trace_event_raw_kmem_alloc_node {
	struct trace_entry ent;
	unsigned long call_site;
	const void *ptr;
	size_t bytes_req;
	size_t bytes_alloc;
	gfp_t gfp_flags;
	int node;
	char __data[0];
};
// The node takes the 4 bytes that are padding in trace_event_raw_kmem_alloc, so this record is
// also 56 bytes, but its __data starts at 56 instead of 52.
static_assert(sizeof(trace_event_raw_kmem_alloc_node) == 56 &&
	      __builtin_offsetof(trace_event_raw_kmem_alloc_node, __data) == 56);

void fill_kmem_alloc_node(trace_event_raw_kmem_alloc_node *e, unsigned long call_site, const void *ptr,
			  size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags, int node)
{
	e->call_site = call_site;
	e->ptr = ptr;
	e->bytes_req = bytes_req;
	e->bytes_alloc = bytes_alloc;
	e->gfp_flags = gfp_flags;
	e->node = node;
}
void output_kmem_alloc_node(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_kmem_alloc_node>(ent);
	trace_seq_printf(s, "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=", e->call_site, e->ptr,
			 e->bytes_req, e->bytes_alloc);
	print_gfp(s, e->gfp_flags);
	// The node follows the flags, so this call also ends the line. It is printed as a signed
	// number, which lets a node of -1 show as -1.
	trace_seq_printf(s, " node=%d\n", e->node);
}
const struct ftrace_event_field kmem_alloc_node_fields[] = {
	TRACE_FIELD(trace_event_raw_kmem_alloc_node, "unsigned long", call_site, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc_node, "const void *", ptr, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc_node, "size_t", bytes_req, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc_node, "size_t", bytes_alloc, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc_node, "gfp_t", gfp_flags, 0),
	TRACE_FIELD(trace_event_raw_kmem_alloc_node, "int", node, 1),
};
// The flags text now sits in the middle of the argument list, so REC->node must come after it to
// match the order of %s and %d.
const char print_fmt_kmem_alloc_node[] =
	"\"call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s node=%d\", REC->call_site, REC->ptr, "
	"REC->bytes_req, REC->bytes_alloc, " GFP_FLAGS_FMT ", REC->node";

struct trace_event_raw_kmem_free {
	struct trace_entry ent;
	unsigned long call_site;
	const void *ptr;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_kmem_free) == 32);

// No size is passed to a free event. To learn how much was released, a reader has to find the
// earlier allocation record with the same ptr.
void fill_kmem_free(trace_event_raw_kmem_free *e, unsigned long call_site, const void *ptr)
{
	e->call_site = call_site;
	e->ptr = ptr;
}
void output_kmem_free(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_kmem_free>(ent);
	trace_seq_printf(s, "call_site=%lx ptr=%p\n", e->call_site, e->ptr);
}
const struct ftrace_event_field kmem_free_fields[] = {
	TRACE_FIELD(trace_event_raw_kmem_free, "unsigned long", call_site, 0),
	TRACE_FIELD(trace_event_raw_kmem_free, "const void *", ptr, 0),
};
const char print_fmt_kmem_free[] = "\"call_site=%lx ptr=%p\", REC->call_site, REC->ptr";

/* ---- the page allocator ---- */

#define PAGE_OR_NULL "REC->pfn != -1UL ? (((struct page *)vmemmap_base) + (REC->pfn)) : ((void *)0), REC->pfn != -1UL ? REC->pfn : 0"
// Gives one argument, the page address, so its users add REC->pfn themselves; PAGE_OR_NULL gives
// both the address and the frame number. The arithmetic here is on struct page pointers, while
// page_at multiplies by 64 bytes: frame 0x100 lies 0x4000 bytes past vmemmap_base either way.
#define PAGE_AT "(((struct page *)vmemmap_base) + (REC->pfn))"

struct trace_event_raw_mm_page_alloc {
	struct trace_entry ent;
	unsigned long pfn;
	unsigned int order;
	gfp_t gfp_flags;
	int migratetype;
	char __data[0];
};
// The members end at 16 + 8 + 3 * 4 = 36 and the frame number's 8-byte alignment pads the record
// to 40.
static_assert(sizeof(trace_event_raw_mm_page_alloc) == 40 &&
	      __builtin_offsetof(trace_event_raw_mm_page_alloc, __data) == 36);

void fill_mm_page_alloc(trace_event_raw_mm_page_alloc *e, struct page *page, unsigned int order, gfp_t gfp_flags,
			int migratetype)
{
	// Goes through pfn_of because the page may be null, as after a failed allocation; page_to_pfn
	// alone would give a meaningless frame number.
	e->pfn = pfn_of(page);
	e->order = order;
	e->gfp_flags = gfp_flags;
	e->migratetype = migratetype;
}
void output_mm_page_alloc(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_page_alloc>(ent);
	// All bits set marks a missing page, printed as a null page with pfn=0. A real frame 0 also
	// prints pfn=0, but its page address is vmemmap_base and not null, so the two can be told
	// apart.
	const bool page = e->pfn != ~0UL;
	trace_seq_printf(s, "page=%p pfn=%lu order=%d migratetype=%d gfp_flags=", page ? page_at(e->pfn) : nullptr,
			 page ? e->pfn : 0, (int)e->order, e->migratetype);
	print_gfp(s, e->gfp_flags);
	trace_seq_putc(s, '\n');
}
const struct ftrace_event_field mm_page_alloc_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_page_alloc, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_page_alloc, "unsigned int", order, 0),
	TRACE_FIELD(trace_event_raw_mm_page_alloc, "gfp_t", gfp_flags, 0),
	TRACE_FIELD(trace_event_raw_mm_page_alloc, "int", migratetype, 1),
};
const char print_fmt_mm_page_alloc[] =
	"\"page=%p pfn=%lu order=%d migratetype=%d gfp_flags=%s\", " PAGE_OR_NULL ", REC->order, REC->migratetype, "
	GFP_FLAGS_FMT;

struct trace_event_raw_mm_page {
	struct trace_entry ent;
	unsigned long pfn;
	unsigned int order;
	int migratetype;
	char __data[0];
};
// The 8-byte frame number and two 4-byte members fill the record to exactly 32 bytes, so __data
// starts at the end and the size check is enough.
static_assert(sizeof(trace_event_raw_mm_page) == 32);

void fill_mm_page(trace_event_raw_mm_page *e, struct page *page, unsigned int order, int migratetype)
{
	e->pfn = pfn_of(page);
	e->order = order;
	e->migratetype = migratetype;
}
void output_mm_page(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_page>(ent);
	const bool page = e->pfn != ~0UL;
	// percpu_refill is not stored but worked out from the order: order 0 prints 1, order 3 prints
	// 0. The format string makes the same comparison, so a new rule has to go into both.
	trace_seq_printf(s, "page=%p pfn=%lu order=%u migratetype=%d percpu_refill=%d\n",
			 page ? page_at(e->pfn) : nullptr, page ? e->pfn : 0, e->order, e->migratetype, e->order == 0);
}
const struct ftrace_event_field mm_page_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_page, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_page, "unsigned int", order, 0),
	TRACE_FIELD(trace_event_raw_mm_page, "int", migratetype, 1),
};
const char print_fmt_mm_page[] = "\"page=%p pfn=%lu order=%u migratetype=%d percpu_refill=%d\", " PAGE_OR_NULL
				 ", REC->order, REC->migratetype, REC->order == 0";

/* The drain's record is the same as the zone-locked one; its line has no test for a missing page. */
using trace_event_raw_mm_page_pcpu_drain = trace_event_raw_mm_page;
// Forwards to fill_mm_page because the record is shared. The separate name is needed since the
// class macro finds its helpers by the class name.
void fill_mm_page_pcpu_drain(trace_event_raw_mm_page_pcpu_drain *e, struct page *page, unsigned int order,
			     int migratetype)
{
	fill_mm_page(e, page, order, migratetype);
}
// The reason this is a class of its own: the line has no percpu_refill, and the order is printed
// as a signed number.
void output_mm_page_pcpu_drain(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_page_pcpu_drain>(ent);
	trace_seq_printf(s, "page=%p pfn=%lu order=%d migratetype=%d\n", page_at(e->pfn), e->pfn, (int)e->order,
			 e->migratetype);
}
const struct ftrace_event_field mm_page_pcpu_drain_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_page, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_page, "unsigned int", order, 0),
	TRACE_FIELD(trace_event_raw_mm_page, "int", migratetype, 1),
};
const char print_fmt_mm_page_pcpu_drain[] =
	"\"page=%p pfn=%lu order=%d migratetype=%d\", " PAGE_AT ", REC->pfn, REC->order, REC->migratetype";

struct trace_event_raw_mm_page_free {
	struct trace_entry ent;
	unsigned long pfn;
	unsigned int order;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_page_free) == 32 &&
	      __builtin_offsetof(trace_event_raw_mm_page_free, __data) == 28);

void fill_mm_page_free(trace_event_raw_mm_page_free *e, struct page *page, unsigned int order)
{
	// Calls page_to_pfn directly, without the null test of pfn_of, so the page must exist. The
	// output function accordingly prints the frame without checking for a missing page.
	e->pfn = page_to_pfn(page);
	e->order = order;
}
void output_mm_page_free(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_page_free>(ent);
	trace_seq_printf(s, "page=%p pfn=%lu order=%d\n", page_at(e->pfn), e->pfn, (int)e->order);
}
const struct ftrace_event_field mm_page_free_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_page_free, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_page_free, "unsigned int", order, 0),
};
const char print_fmt_mm_page_free[] = "\"page=%p pfn=%lu order=%d\", " PAGE_AT ", REC->pfn, REC->order";

struct trace_event_raw_mm_page_free_batched {
	struct trace_entry ent;
	unsigned long pfn;
	int cold;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_page_free_batched) == 32 &&
	      __builtin_offsetof(trace_event_raw_mm_page_free_batched, __data) == 28);

void fill_mm_page_free_batched(trace_event_raw_mm_page_free_batched *e, struct page *page, int cold)
{
	e->pfn = page_to_pfn(page);
	e->cold = cold;
}
void output_mm_page_free_batched(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_page_free_batched>(ent);
	// The order is fixed text and not a field: the record has none, and a reader of raw records
	// finds only pfn and cold.
	trace_seq_printf(s, "page=%p pfn=%lu order=0 cold=%d\n", page_at(e->pfn), e->pfn, e->cold);
}
const struct ftrace_event_field mm_page_free_batched_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_page_free_batched, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_page_free_batched, "int", cold, 1),
};
const char print_fmt_mm_page_free_batched[] =
	"\"page=%p pfn=%lu order=0 cold=%d\", " PAGE_AT ", REC->pfn, REC->cold";

struct trace_event_raw_mm_page_alloc_extfrag {
	struct trace_entry ent;
	unsigned long pfn;
	int alloc_order;
	int fallback_order;
	int alloc_migratetype;
	int fallback_migratetype;
	int change_ownership;
	char __data[0];
};
// Five 4-byte members after the frame number end at 16 + 8 + 20 = 44, and padding brings the size
// to 48.
static_assert(sizeof(trace_event_raw_mm_page_alloc_extfrag) == 48 &&
	      __builtin_offsetof(trace_event_raw_mm_page_alloc_extfrag, __data) == 44);

void fill_mm_page_alloc_extfrag(trace_event_raw_mm_page_alloc_extfrag *e, struct page *page, int alloc_order,
				int fallback_order, int alloc_migratetype, int fallback_migratetype)
{
	// Has to be set before change_ownership, whose lookup below reads the frame number back from
	// the record. The page must not be null.
	e->pfn = page_to_pfn(page);
	e->alloc_order = alloc_order;
	e->fallback_order = fallback_order;
	e->alloc_migratetype = alloc_migratetype;
	e->fallback_migratetype = fallback_migratetype;
	/* Whether the block's pageblock now belongs to the requested type. */
	e->change_ownership = (int)get_pfnblock_flags_mask(page, e->pfn, 2, 7) == alloc_migratetype;
}
void output_mm_page_alloc_extfrag(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_page_alloc_extfrag>(ent);
	// The pageblock order is the constant 21 - 12 = 9. A fallback block smaller than that counts
	// as fragmenting: fallback_order 3 prints fragmenting=1, while 9 or 10 prints 0. Both values
	// are worked out here and are not in the record.
	trace_seq_printf(s,
			 "page=%p pfn=%lu alloc_order=%d fallback_order=%d pageblock_order=%d alloc_migratetype=%d "
			 "fallback_migratetype=%d fragmenting=%d change_ownership=%d\n",
			 page_at(e->pfn), e->pfn, e->alloc_order, e->fallback_order, 21 - 12, e->alloc_migratetype,
			 e->fallback_migratetype, e->fallback_order < 21 - 12, e->change_ownership);
}
const struct ftrace_event_field mm_page_alloc_extfrag_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_page_alloc_extfrag, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_page_alloc_extfrag, "int", alloc_order, 1),
	TRACE_FIELD(trace_event_raw_mm_page_alloc_extfrag, "int", fallback_order, 1),
	TRACE_FIELD(trace_event_raw_mm_page_alloc_extfrag, "int", alloc_migratetype, 1),
	TRACE_FIELD(trace_event_raw_mm_page_alloc_extfrag, "int", fallback_migratetype, 1),
	TRACE_FIELD(trace_event_raw_mm_page_alloc_extfrag, "int", change_ownership, 1),
};
// Spells out the same 21 - 12 twice, for pageblock_order and for the fragmenting test. The
// constant has to change here and in the output function together, or the two texts would
// disagree.
const char print_fmt_mm_page_alloc_extfrag[] =
	"\"page=%p pfn=%lu alloc_order=%d fallback_order=%d pageblock_order=%d alloc_migratetype=%d "
	"fallback_migratetype=%d fragmenting=%d change_ownership=%d\", " PAGE_AT ", REC->pfn, REC->alloc_order, "
	"REC->fallback_order, (21 - 12), REC->alloc_migratetype, REC->fallback_migratetype, REC->fallback_order < "
	"(21 - 12), REC->change_ownership";

} // namespace

// The plain class macro is used although the record ends in __data, because nothing is stored
// there. The kmalloc and slab-cache events share the record and differ only by event name.
TRACE_EVENT_CLASS(KMEM, kmem_alloc);
TRACE_EVENT_DEFINE(kmalloc, kmem_alloc);
TRACE_EVENT_DEFINE(kmem_cache_alloc, kmem_alloc);
TRACE_EVENT_CLASS(KMEM, kmem_alloc_node);
TRACE_EVENT_DEFINE(kmalloc_node, kmem_alloc_node);
TRACE_EVENT_DEFINE(kmem_cache_alloc_node, kmem_alloc_node);
TRACE_EVENT_CLASS(KMEM, kmem_free);
TRACE_EVENT_DEFINE(kfree, kmem_free);
TRACE_EVENT_DEFINE(kmem_cache_free, kmem_free);
TRACE_EVENT_CLASS(KMEM, mm_page_alloc);
TRACE_EVENT_DEFINE(mm_page_alloc, mm_page_alloc);
// The class is named mm_page while its event is mm_page_alloc_zone_locked. The drain event reuses
// the record but has its own class, since its line differs.
TRACE_EVENT_CLASS(KMEM, mm_page);
TRACE_EVENT_DEFINE(mm_page_alloc_zone_locked, mm_page);
TRACE_EVENT_CLASS(KMEM, mm_page_pcpu_drain);
TRACE_EVENT_DEFINE(mm_page_pcpu_drain, mm_page_pcpu_drain);
TRACE_EVENT_CLASS(KMEM, mm_page_free);
TRACE_EVENT_DEFINE(mm_page_free, mm_page_free);
TRACE_EVENT_CLASS(KMEM, mm_page_free_batched);
TRACE_EVENT_DEFINE(mm_page_free_batched, mm_page_free_batched);
TRACE_EVENT_CLASS(KMEM, mm_page_alloc_extfrag);
TRACE_EVENT_DEFINE(mm_page_alloc_extfrag, mm_page_alloc_extfrag);
