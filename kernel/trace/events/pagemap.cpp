/*
 * Trace events of the LRU lists (system "pagemap"): pages put on a list,
 * with letters for their kind, and pages activated.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_pagemap.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/rmap.h>

namespace {

// Records which page went onto an LRU list, or was activated, and prints it by address and frame
// number. For insertions the page's state is reduced to kind bits while the page is at hand, and
// the output function turns those stored bits into letters later. Output never follows the stored
// page pointer, so the page may have been reused by then.
const char PAGEMAP[] = "pagemap";

/* The kind bits of a page on an LRU list. */
constexpr unsigned long PAGE_KIND_MAPPED = 0x1, PAGE_KIND_ANON = 0x2, PAGE_KIND_FILE = 0x4, PAGE_KIND_SWAPCACHE = 0x8,
			PAGE_KIND_SWAPBACKED = 0x10, PAGE_KIND_MAPPEDTODISK = 0x20, PAGE_KIND_BUFFERS = 0x40;

// Gathers the kind bits from two places: the mapping, swap-backed and mapped-to-disk state come
// from the head page, the rest from the page passed in. For a page that is not part of a compound
// page both are the same.
unsigned long lru_kind(struct page *page)
{
	struct page *head = compound_head(page);
	unsigned long kind = page_mapped(page) ? PAGE_KIND_MAPPED : 0;

	// The low bit of the mapping pointer is a tag for anonymous memory, free because the
	// pointed-to objects are aligned. A null mapping has the bit clear and so counts as file.
	kind |= (reinterpret_cast<unsigned long>(head->mapping) & 1) ? PAGE_KIND_ANON : PAGE_KIND_FILE;
	if (test_bit(PG_swapcache, &page->flags))
		kind |= PAGE_KIND_SWAPCACHE;
	if (test_bit(PG_swapbacked, &head->flags))
		kind |= PAGE_KIND_SWAPBACKED;
	if (test_bit(PG_mappedtodisk, &head->flags))
		kind |= PAGE_KIND_MAPPEDTODISK;
	// Either private flag gives the same single bit, so the trace cannot tell them apart.
	if (test_bit(PG_private, &page->flags) || test_bit(PG_private_2, &page->flags))
		kind |= PAGE_KIND_BUFFERS;
	return kind;
}

struct trace_event_raw_mm_lru_insertion {
	struct trace_entry ent;
	struct page *page;
	unsigned long pfn;
	int lru;
	unsigned long flags;
	char __data[0];
};
// The int lru ends at 36, and four bytes of padding bring flags to 40.
static_assert(sizeof(trace_event_raw_mm_lru_insertion) == 48 &&
	      __builtin_offsetof(trace_event_raw_mm_lru_insertion, flags) == 40);

void fill_mm_lru_insertion(trace_event_raw_mm_lru_insertion *e, struct page *page, int lru)
{
	e->page = page;
	e->pfn = page_to_pfn(page);
	e->lru = lru;
	e->flags = lru_kind(page);
}
void output_mm_lru_insertion(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_lru_insertion>(ent);
	const unsigned long f = e->flags;
	// Each letter has a fixed column, with a space for a clear bit. Flags 0x13 (mapped, anonymous,
	// swap-backed) print as "Ma b  ". PAGE_KIND_FILE is not tested: "f" stands for a clear
	// PAGE_KIND_ANON.
	trace_seq_printf(s, "page=%p pfn=%lu lru=%d flags=%s%s%s%s%s%s\n", e->page, e->pfn, e->lru,
			 f & PAGE_KIND_MAPPED ? "M" : " ", f & PAGE_KIND_ANON ? "a" : "f", f & PAGE_KIND_SWAPCACHE ? "s" : " ",
			 f & PAGE_KIND_SWAPBACKED ? "b" : " ", f & PAGE_KIND_MAPPEDTODISK ? "d" : " ", f & PAGE_KIND_BUFFERS ? "B" : " ");
}
const struct ftrace_event_field mm_lru_insertion_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_lru_insertion, "struct page *", page, 0),
	TRACE_FIELD(trace_event_raw_mm_lru_insertion, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_lru_insertion, "int", lru, 1),
	TRACE_FIELD(trace_event_raw_mm_lru_insertion, "unsigned long", flags, 0),
};
// The masks are written out as numbers here, so a changed PAGE_KIND value must be carried over by
// hand.
const char print_fmt_mm_lru_insertion[] =
	"\"page=%p pfn=%lu lru=%d flags=%s%s%s%s%s%s\", REC->page, REC->pfn, REC->lru, REC->flags & 0x0001u ? \"M\" "
	": \" \", REC->flags & 0x0002u ? \"a\" : \"f\", REC->flags & 0x0008u ? \"s\" : \" \", REC->flags & 0x0010u ? "
	"\"b\" : \" \", REC->flags & 0x0020u ? \"d\" : \" \", REC->flags & 0x0040u ? \"B\" : \" \"";

struct trace_event_raw_mm_lru_activate {
	struct trace_entry ent;
	struct page *page;
	unsigned long pfn;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_lru_activate) == 32);

void fill_mm_lru_activate(trace_event_raw_mm_lru_activate *e, struct page *page)
{
	e->page = page;
	e->pfn = page_to_pfn(page);
}
void output_mm_lru_activate(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_lru_activate>(ent);
	trace_seq_printf(s, "page=%p pfn=%lu\n", e->page, e->pfn);
}
const struct ftrace_event_field mm_lru_activate_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_lru_activate, "struct page *", page, 0),
	TRACE_FIELD(trace_event_raw_mm_lru_activate, "unsigned long", pfn, 0),
};
const char print_fmt_mm_lru_activate[] = "\"page=%p pfn=%lu\", REC->page, REC->pfn";

} // namespace

TRACE_EVENT_CLASS(PAGEMAP, mm_lru_insertion);
TRACE_EVENT_DEFINE(mm_lru_insertion, mm_lru_insertion);
TRACE_EVENT_CLASS(PAGEMAP, mm_lru_activate);
TRACE_EVENT_DEFINE(mm_lru_activate, mm_lru_activate);
