/*
 * Page dumps and bad-page reports.
 *
 * A page descriptor found in an impossible state on the free or allocation
 * path is reported (rate-limited), the kernel is tainted and the page is
 * leaked: handing it out or merging it back could corrupt whatever still
 * uses it.
 */
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/mmdebug.h>
#include <varno/page-flags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include "page_alloc_internal.h"

extern "C" {

#define PAGEFLAG_NAME(flag, name) { 1UL << PG_##flag, name }
const struct trace_print_flags pageflag_names[] = {
	PAGEFLAG_NAME(locked, "locked"),
	PAGEFLAG_NAME(error, "error"),
	PAGEFLAG_NAME(referenced, "referenced"),
	PAGEFLAG_NAME(uptodate, "uptodate"),
	PAGEFLAG_NAME(dirty, "dirty"),
	PAGEFLAG_NAME(lru, "lru"),
	PAGEFLAG_NAME(active, "active"),
	PAGEFLAG_NAME(slab, "slab"),
	PAGEFLAG_NAME(owner_priv_1, "owner_priv_1"),
	PAGEFLAG_NAME(arch_1, "arch_1"),
	PAGEFLAG_NAME(reserved, "reserved"),
	PAGEFLAG_NAME(private, "private"),
	PAGEFLAG_NAME(private_2, "private_2"),
	PAGEFLAG_NAME(writeback, "writeback"),
	PAGEFLAG_NAME(head, "head"),
	PAGEFLAG_NAME(swapcache, "swapcache"),
	PAGEFLAG_NAME(mappedtodisk, "mappedtodisk"),
	PAGEFLAG_NAME(reclaim, "reclaim"),
	PAGEFLAG_NAME(swapbacked, "swapbacked"),
	PAGEFLAG_NAME(unevictable, "unevictable"),
	PAGEFLAG_NAME(mlocked, "mlocked"),
	PAGEFLAG_NAME(uncached, "uncached"),
	PAGEFLAG_NAME(hwpoison, "hwpoison"),
	{ 0, nullptr },
};
#undef PAGEFLAG_NAME
}
static_assert(sizeof(pageflag_names) / sizeof(pageflag_names[0]) == __NR_PAGEFLAGS + 1,
	      "one name per page flag");

namespace {

/* A huge-pool page: a compound head whose destructor is the pool's. */
bool page_is_huge_head(struct page *page)
{
	return PageHead(page) && page[1].compound_dtor == HUGETLB_PAGE_DTOR;
}

int head_compound_mapcount(struct page *page)
{
	return atomic_read(compound_mapcount_ptr(compound_head(page))) + 1;
}

/*
 * How many page tables map this page. For an anonymous compound page the
 * mappings of the whole compound page count too, less one when it is
 * mapped both whole and by its small pages (the double-map flag).
 */
int dump_mapcount(struct page *page)
{
	if (PageSlab(compound_head(page)))
		return 0;
	int ret = atomic_read(&page->_mapcount) + 1;
	if (!PageCompound(page))
		return ret;
	struct page *head = compound_head(page);
	if (!PageAnon(page) || page_is_huge_head(head))
		return ret;
	ret += head_compound_mapcount(page);
	if (test_bit(PG_double_map, &head[1].flags))
		ret--;
	return ret;
}

} // namespace

extern "C" {

void __dump_page(struct page *page, const char *reason)
{
	unsigned long index = page->index;

	if (page_is_huge_head(page))
		index <<= compound_order(page);
	pr_emerg("page:%p count:%d mapcount:%d mapping:%p index:%#lx", page, page_ref_count(page),
		 dump_mapcount(page), page->mapping, index);
	if (PageCompound(page))
		pr_cont(" compound_mapcount: %d", head_compound_mapcount(page));
	pr_cont("\n");
	pr_emerg("flags: %#lx(%pGp)\n", page->flags, &page->flags);
	if (reason)
		pr_alert("page dumped because: %s\n", reason);
	if (page->mem_cgroup)
		pr_alert("page->mem_cgroup:%p\n", page->mem_cgroup);
}

void dump_page(struct page *page, const char *reason)
{
	__dump_page(page, reason);
}

} // extern "C"

/*
 * Report state: a series of up to 60 reports, then silence (counted) until a
 * minute after the series began. Updated without a lock: concurrent reports
 * may interleave, which only blurs the counts.
 */
namespace {
constexpr unsigned long BAD_PAGE_BURST = 60;
constinit unsigned long bad_page_resume;
constinit unsigned long bad_page_shown;
constinit unsigned long bad_page_unshown;
} // namespace

extern "C" {

void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
	if (bad_page_shown == BAD_PAGE_BURST) {
		if (time_before(jiffies, bad_page_resume)) {
			bad_page_unshown++;
			goto out;
		}
		if (bad_page_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_unshown);
			bad_page_unshown = 0;
		}
		bad_page_shown = 0;
	}
	if (bad_page_shown++ == 0)
		bad_page_resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n",
		 current->comm, page_to_pfn(page));
	__dump_page(page, reason);
	bad_flags &= page->flags;
	if (bad_flags)
		pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
	print_modules();
	dump_stack();
out:
	/* Leave the page looking unmapped so later checks do not trip over it again. */
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

} // extern "C"

/*
 * The page checks on free and on allocation. Every test runs; the last one
 * that fails names the problem. The two directions differ only in the name
 * of the reference count and in the flags that must be clear.
 */
namespace {

struct PageCheck {
	const char *refcount_reason;
	unsigned long bad_flags;
	const char *flags_reason;
};

constexpr PageCheck CHECK_AT_FREE = { "nonzero _refcount", PAGE_FLAGS_CHECK_AT_FREE,
				     "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" };
constexpr PageCheck CHECK_AT_PREP = { "nonzero _count", PAGE_FLAGS_CHECK_AT_PREP,
				     "PAGE_FLAGS_CHECK_AT_PREP flag set" };

/* The use tests before the flag test. */
const char *page_in_use_reason(struct page *page, const PageCheck &check)
{
	const char *bad_reason = nullptr;

	if (atomic_read(&page->_mapcount) != -1)
		bad_reason = "nonzero mapcount";
	if (page->mapping)
		bad_reason = "non-NULL mapping";
	if (page_ref_count(page) != 0)
		bad_reason = check.refcount_reason;
	return bad_reason;
}

/* The flag and charge tests after it, then the report. */
void report_bad_page(struct page *page, const char *bad_reason, const PageCheck &check)
{
	unsigned long bad_flags = 0;

	if (page->flags & check.bad_flags) {
		bad_reason = check.flags_reason;
		bad_flags = check.bad_flags;
	}
	if (page->mem_cgroup)
		bad_reason = "page still charged to cgroup";
	bad_page(page, bad_reason, bad_flags);
}

} // namespace

extern "C" {

void free_pages_check_bad(struct page *page)
{
	report_bad_page(page, page_in_use_reason(page, CHECK_AT_FREE), CHECK_AT_FREE);
}

void check_new_page_bad(struct page *page)
{
	const char *bad_reason = page_in_use_reason(page, CHECK_AT_PREP);

	if (page->flags & (1UL << PG_hwpoison)) {
		/* Hardware-poisoned memory is expected to be bad: drop it quietly. */
		page_mapcount_reset(page);
		return;
	}
	report_bad_page(page, bad_reason, CHECK_AT_PREP);
}

} // extern "C"

EXPORT_SYMBOL(dump_page);
