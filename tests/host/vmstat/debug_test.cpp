/*
 * Bad-page reports and page dumps (exact text through the kernel's format
 * engine), page-extension tables over a fake memory section, and page
 * poisoning, on the host RAM of physmem_host.cpp.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/mmdebug.h>
#include <varno/page_ext.h>
#include <varno/page_services.h>
#include <varno/sparse.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/jiffies.h>
#include "host_unprefix.h"
#include "vmstat/pages_env.h"
#include "common/physmem_host.h"

extern "C" {
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);
void free_pages_check_bad(struct page *page);
void check_new_page_bad(struct page *page);
struct mem_section *mem_section[NR_SECTION_ROOTS];
}

using namespace pages_env;

namespace {

/* Section 0 (all of the host RAM) present with a memory map. */
struct mem_section section_root[SECTIONS_PER_ROOT];

std::string fmt_ptr(const void *p)
{
	char buf[32];
	varno_snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

class DebugTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		std::memset(section_root, 0, sizeof(section_root));
		section_root[0].section_mem_map = SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
		mem_section[0] = section_root;
		live_at_start = pages_host_live_pages();
	}
	void TearDown() override
	{
		__free_page_ext(0);
		release_blocks();
		EXPECT_EQ(pages_host_live_pages(), live_at_start);
	}
	/* A clean descriptor of a page the test owns (never handed to the allocator). */
	struct page *clean_page(unsigned long pfn)
	{
		struct page *p = pfn_to_page(pfn);
		std::memset(p, 0, sizeof(*p));
		atomic_set(&p->_mapcount, -1);
		return p;
	}
	/* Spread reports a minute apart so the rate limit never kicks in. */
	void next_minute() { jiffies += 60 * 250 + 1; }
	long live_at_start = 0;
};

TEST_F(DebugTest, FreeWithLruSetReportsTheFlag)
{
	next_minute();
	struct page *p = clean_page(0x123);
	__SetPageLRU(p);
	free_pages_check_bad(p);

	const std::string ptr = fmt_ptr(p);
	const std::vector<std::string> want = {
		"BUG: Bad page state in process tester  pfn:00123",
		"page:" + ptr + " count:0 mapcount:0 mapping:" + fmt_ptr(nullptr) + " index:0x0",
		"flags: 0x20(lru)",
		"page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set",
		"bad because of flags: 0x20(lru)",
	};
	EXPECT_EQ(texts(), want);
	const int levels[] = { 1, 0, 0, 1, 1 };
	for (size_t i = 0; i < log_lines.lines().size() && i < 5; i++)
		EXPECT_EQ(log_lines.lines()[i].level, levels[i]) << i;
	EXPECT_EQ(taints, std::vector<unsigned int>{ TAINT_BAD_PAGE });
	EXPECT_EQ(stack_dumps, 1);
	EXPECT_EQ(atomic_read(&p->_mapcount), -1);
}

TEST_F(DebugTest, LastFailingTestNamesTheReason)
{
	struct Case {
		const char *name;
		void (*spoil)(struct page *);
		bool on_free;
		const char *reason;
	} cases[] = {
		{ "mapcount", [](struct page *p) { atomic_set(&p->_mapcount, 0); }, true, "nonzero mapcount" },
		{ "mapping", [](struct page *p) { p->mapping = (struct address_space *)0x1000; }, true,
		  "non-NULL mapping" },
		/* A set mapping and a reference: the later test wins. */
		{ "ref+mapping", [](struct page *p) {
			  p->mapping = (struct address_space *)0x1000;
			  set_page_count(p, 1);
		  }, true, "nonzero _refcount" },
		{ "ref on alloc", [](struct page *p) { set_page_count(p, 1); }, false, "nonzero _count" },
		{ "prep flag", [](struct page *p) { __SetPageDirty(p); }, false,
		  "PAGE_FLAGS_CHECK_AT_PREP flag set" },
		{ "cgroup", [](struct page *p) {
			  __SetPageLRU(p);
			  p->mem_cgroup = (struct mem_cgroup *)0x2000;
		  }, true, "page still charged to cgroup" },
	};
	for (const Case &c : cases) {
		next_minute();
		log_lines.clear();
		struct page *p = clean_page(0x200);
		c.spoil(p);
		if (c.on_free)
			free_pages_check_bad(p);
		else
			check_new_page_bad(p);
		const std::string want = std::string("page dumped because: ") + c.reason;
		bool found = false;
		for (const std::string &t : texts())
			found |= t == want;
		EXPECT_TRUE(found) << c.name;
	}
}

TEST_F(DebugTest, HardwarePoisonedPageIsDroppedQuietly)
{
	struct page *p = clean_page(0x300);
	__SetPageHWPoison(p);
	atomic_set(&p->_mapcount, 5);
	check_new_page_bad(p);
	EXPECT_TRUE(log_lines.lines().empty());
	EXPECT_TRUE(taints.empty());
	EXPECT_EQ(atomic_read(&p->_mapcount), -1);
}

TEST_F(DebugTest, DumpOfACompoundPage)
{
	struct page *head = clean_page(0x400);
	struct page *tail = clean_page(0x401);
	clean_page(0x402);
	clean_page(0x403);
	prep_compound_page(head, 2);
	head->mapping = nullptr;
	head->index = 7;
	atomic_set(compound_mapcount_ptr(head), 2);
	atomic_set(&tail->_mapcount, 0);
	struct mem_cgroup *cg = (struct mem_cgroup *)0x4000;
	tail->mem_cgroup = cg;

	dump_page(tail, nullptr);
	auto t = texts();
	ASSERT_EQ(t.size(), 3u);
	/* Not anonymous: the page's own mappings only; the compound count follows. */
	EXPECT_EQ(t[0], "page:" + fmt_ptr(tail) + " count:0 mapcount:1 mapping:" +
				fmt_ptr(tail->mapping) + " index:0x0 compound_mapcount: 3");
	EXPECT_EQ(t[2], "page->mem_cgroup:" + fmt_ptr(cg));

	/* A slab page has no mappings to count, whatever _mapcount holds. */
	log_lines.clear();
	struct page *slab = clean_page(0x410);
	__SetPageSlab(slab);
	atomic_set(&slab->_mapcount, 41);
	slab->index = 0x1f;
	dump_page(slab, "checking");
	t = texts();
	ASSERT_EQ(t.size(), 3u);
	EXPECT_EQ(t[0], "page:" + fmt_ptr(slab) + " count:0 mapcount:0 mapping:" + fmt_ptr(nullptr) +
				" index:0x1f");
	EXPECT_EQ(t[1], "flags: 0x80(slab)");
	EXPECT_EQ(t[2], "page dumped because: checking");
}

TEST_F(DebugTest, ReportsAreRateLimitedPerMinute)
{
	struct page *p = clean_page(0x500);
	auto reports = [] {
		int n = 0;
		for (const std::string &t : texts())
			n += t.rfind("BUG: Bad page state in process", 0) == 0;
		return n;
	};
	auto report = [p] {
		set_page_count(p, 1);
		free_pages_check_bad(p);
	};

	/* Finish the series earlier tests started: report until one is held back. */
	next_minute();
	for (int before = -1; reports() > before;) {
		before = reports();
		report();
	}
	/* A minute later the count of held-back reports comes first, then a new series. */
	next_minute();
	const unsigned long start = jiffies;
	log_lines.clear();
	taints.clear();
	report();
	auto t = texts();
	ASSERT_GE(t.size(), 2u);
	EXPECT_EQ(t[0], "BUG: Bad page state: 1 messages suppressed");
	EXPECT_EQ(log_lines.lines()[0].level, 1);
	EXPECT_EQ(t[1], "BUG: Bad page state in process tester  pfn:00500");

	/* 60 reports per series; the 61st and 62nd are counted, not shown. */
	for (int i = 1; i < 62; i++)
		report();
	EXPECT_EQ(reports(), 60);
	/* Held-back reports still taint and leave the page looking unmapped. */
	EXPECT_EQ(taints.size(), 62u);
	EXPECT_EQ(atomic_read(&p->_mapcount), -1);

	jiffies = start + 60 * 250 - 1;
	report();
	EXPECT_EQ(reports(), 60);

	jiffies = start + 60 * 250;
	log_lines.clear();
	report();
	t = texts();
	ASSERT_GE(t.size(), 2u);
	EXPECT_EQ(t[0], "BUG: Bad page state: 3 messages suppressed");
	EXPECT_EQ(t[1], "BUG: Bad page state in process tester  pfn:00500");
}

TEST_F(DebugTest, PageExtensionTablesPerSection)
{
	want_page_poisoning = true;
	__page_poisoning_enabled = false;
	page_ext_init();
	EXPECT_TRUE(page_poisoning_enabled());
	const std::vector<std::string> banner = { "allocated 262144 bytes of page_ext" };
	EXPECT_EQ(texts(), banner);
	EXPECT_EQ(page_poisoning_ops.offset, sizeof(struct page_ext));

	/* Every pfn of the section reaches its own entry, one flags word apart. */
	struct page_ext *e0 = lookup_page_ext(pfn_to_page(0));
	struct page_ext *e1 = lookup_page_ext(pfn_to_page(1));
	ASSERT_NE(e0, nullptr);
	EXPECT_EQ((char *)e1 - (char *)e0, (long)sizeof(struct page_ext));
	EXPECT_EQ(lookup_page_ext(pfn_to_page(PAGES_PER_SECTION * 3)), nullptr);
	/* A second call for the same section keeps the table. */
	EXPECT_EQ(init_section_page_ext(5, 0), 0);
	EXPECT_EQ(lookup_page_ext(pfn_to_page(0)), e0);

	__free_page_ext(0);
	EXPECT_EQ(lookup_page_ext(pfn_to_page(0)), nullptr);
	want_page_poisoning = false;
	__page_poisoning_enabled = false;
}

TEST_F(DebugTest, PageExtensionHotplug)
{
	struct memory_notify mn = { 0, PAGES_PER_SECTION, 0, 0, 0 };
	EXPECT_EQ(page_ext_callback(nullptr, MEM_GOING_ONLINE, &mn), 1);
	EXPECT_NE(lookup_page_ext(pfn_to_page(10)), nullptr);
	EXPECT_EQ(page_ext_callback(nullptr, MEM_GOING_OFFLINE, &mn), 1);
	EXPECT_NE(lookup_page_ext(pfn_to_page(10)), nullptr);
	EXPECT_EQ(page_ext_callback(nullptr, MEM_OFFLINE, &mn), 1);
	EXPECT_EQ(lookup_page_ext(pfn_to_page(10)), nullptr);

	/* No memory for a table: refused, with the error, and nothing left behind. */
	mn.status_change_nid = -1;
	{
		PagesHostFailAfter fail(0);
		const int ret = page_ext_callback(nullptr, MEM_GOING_ONLINE, &mn);
		EXPECT_EQ(ret, 0x8000 | (1 + ENOMEM));
	}
	EXPECT_EQ(lookup_page_ext(pfn_to_page(10)), nullptr);
	const std::vector<std::string> err = { "page ext allocation failure" };
	EXPECT_EQ(texts(), err);
	EXPECT_EQ(log_lines.lines()[0].level, 3);
	EXPECT_EQ(vmallocs, 1); /* the virtually contiguous fallback was tried */

	EXPECT_EQ(page_ext_callback(nullptr, MEM_GOING_ONLINE, &mn), 1);
	EXPECT_EQ(page_ext_callback(nullptr, MEM_CANCEL_ONLINE, &mn), 1);
	EXPECT_EQ(lookup_page_ext(pfn_to_page(10)), nullptr);
}

TEST_F(DebugTest, PoisonOption)
{
	struct Case {
		const char *arg;
		int ret;
		bool want;
	} cases[] = {
		{ "on", 0, true }, { "off", 0, false }, { "1", 0, true }, { "0", 0, false },
		{ nullptr, -EINVAL, false }, { "maybe", -EINVAL, false },
	};
	for (const Case &c : cases) {
		want_page_poisoning = false;
		std::string copy = c.arg ? c.arg : "";
		EXPECT_EQ(early_page_poison_param(c.arg ? copy.data() : nullptr), c.ret) << (c.arg ? c.arg : "-");
		EXPECT_EQ(want_page_poisoning, c.want) << (c.arg ? c.arg : "-");
	}
	want_page_poisoning = false;
}

TEST_F(DebugTest, FreedPagesArePoisonedUntilAllocated)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(pages, nullptr);
	unsigned char *mem = (unsigned char *)page_address(pages);
	std::memset(mem, 0x11, 2 * PAGE_SIZE);

	/* Without the option nothing is poisoned. */
	page_ext_init();
	EXPECT_TRUE(log_lines.lines().empty()); /* no client: no tables */
	kernel_poison_pages(pages, 2, 0);
	EXPECT_EQ(mem[0], 0x11);
	EXPECT_FALSE(page_is_poisoned(pages));

	char on[] = "on";
	ASSERT_EQ(early_page_poison_param(on), 0);
	page_ext_init();
	ASSERT_TRUE(page_poisoning_enabled());
	kernel_poison_pages(pages, 2, 0);
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
		ASSERT_EQ(mem[i], PAGE_POISON) << i;
	EXPECT_TRUE(page_is_poisoned(pages));
	EXPECT_TRUE(page_is_poisoned(pages + 1));

	/* Handed out again: the mark goes, the contents are not checked. */
	mem[5] = 0;
	kernel_poison_pages(pages, 2, 1);
	EXPECT_FALSE(page_is_poisoned(pages));
	EXPECT_FALSE(page_is_poisoned(pages + 1));

	__free_pages(pages, 1);
	want_page_poisoning = false;
	__page_poisoning_enabled = false;
}

} // namespace
