/*
 * Page extensions: one table per memory section, allocated when the section
 * comes online and freed when it goes. The section keeps (table base - entry
 * size x first pfn), so the entry of any pfn is one multiply and add away.
 */
#include <varno/memory.h>
#include <varno/page_ext.h>
#include <varno/page_services.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mminit.h>
#include <varno/sparse.h>
#include <varno/nodemask.h>
#include <varno/vmalloc.h>
#include <varno/notifier.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>

extern "C" {
/* Guard pages are defined as a client but never ask for extensions here. */
constinit struct page_ext_operations debug_guardpage_ops = {};
}

namespace {

struct page_ext_operations *const page_ext_ops[] = {
	&debug_guardpage_ops,
	&page_poisoning_ops,
};

constinit unsigned long total_usage;
constinit unsigned long extra_mem;

/* A notifier answer that stops the chain and carries the error. */
constexpr int notifier_stop_with(int err)
{
	return 0x8000 | (NOTIFIER_RESULT_OK - err);
}

bool invoke_need_callbacks()
{
	bool need = false;

	for (struct page_ext_operations *ops : page_ext_ops) {
		if (ops->need && ops->need()) {
			ops->offset = sizeof(struct page_ext) + extra_mem;
			extra_mem += ops->size;
			need = true;
		}
	}
	return need;
}

void invoke_init_callbacks()
{
	for (struct page_ext_operations *ops : page_ext_ops) {
		if (ops->init)
			ops->init();
	}
}

unsigned long entry_size()
{
	return sizeof(struct page_ext) + extra_mem;
}

struct page_ext *entry(struct page_ext *base, unsigned long index)
{
	return (struct page_ext *)((char *)base + entry_size() * index);
}

void *alloc_page_ext(size_t size, int nid)
{
	void *addr = alloc_pages_exact_nid(nid, size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);

	if (addr)
		return addr;
	return node_state(nid, N_MEMORY) ? vzalloc_node(size, nid) : vzalloc(size);
}

void free_page_ext(void *addr)
{
	if (is_vmalloc_addr(addr)) {
		vfree(addr);
		return;
	}
	/* A table never comes from reserved memory; one that does was never ours. */
	BUG_ON(PageReserved(virt_to_page(addr)));
	free_pages_exact(addr, entry_size() * PAGES_PER_SECTION);
}

int online_page_ext(unsigned long start_pfn, unsigned long nr_pages, int nid)
{
	const unsigned long start = SECTION_ALIGN_DOWN(start_pfn);
	const unsigned long end = SECTION_ALIGN_UP(start_pfn + nr_pages);
	int fail = 0;

	if (nid == NUMA_NO_NODE)
		nid = page_to_nid(pfn_to_page(start_pfn));

	for (unsigned long pfn = start; !fail && pfn < end; pfn += PAGES_PER_SECTION) {
		if (pfn_present(pfn))
			fail = init_section_page_ext(pfn, nid);
	}
	if (!fail)
		return 0;

	/* All or nothing: a range onlined without its tables would report garbage. */
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION)
		__free_page_ext(pfn);
	return -ENOMEM;
}

void offline_page_ext(unsigned long start_pfn, unsigned long nr_pages)
{
	const unsigned long start = SECTION_ALIGN_DOWN(start_pfn);
	const unsigned long end = SECTION_ALIGN_UP(start_pfn + nr_pages);

	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION)
		__free_page_ext(pfn);
}

} // namespace

extern "C" {

struct page_ext *lookup_page_ext(struct page *page)
{
	const unsigned long pfn = page_to_pfn(page);
	const struct mem_section *section = __pfn_to_section(pfn);

	if (!section || !section->page_ext)
		return nullptr;
	return entry(section->page_ext, pfn);
}

int init_section_page_ext(unsigned long pfn, int nid)
{
	struct mem_section *section = __pfn_to_section(pfn);

	if (section->page_ext)
		return 0;

	const unsigned long table_size = entry_size() * PAGES_PER_SECTION;
	void *base = alloc_page_ext(table_size, nid);
	if (!base) {
		pr_err("page ext allocation failure\n");
		return -ENOMEM;
	}
	pfn &= PAGE_SECTION_MASK;
	section->page_ext = (struct page_ext *)((char *)base - entry_size() * pfn);
	total_usage += table_size;
	return 0;
}

void __free_page_ext(unsigned long pfn)
{
	struct mem_section *ms = __pfn_to_section(pfn);

	if (!ms || !ms->page_ext)
		return;
	free_page_ext(entry(ms->page_ext, pfn & PAGE_SECTION_MASK));
	ms->page_ext = nullptr;
}

int page_ext_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	const struct memory_notify *mn = (const struct memory_notify *)arg;
	int ret = 0;

	switch (action) {
	case MEM_GOING_ONLINE:
		ret = online_page_ext(mn->start_pfn, mn->nr_pages, mn->status_change_nid);
		break;
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		offline_page_ext(mn->start_pfn, mn->nr_pages);
		break;
	default:
		break;
	}
	return ret ? notifier_stop_with(ret) : NOTIFIER_RESULT_OK;
}

static struct notifier_block page_ext_nb = {
	.notifier_call = page_ext_callback,
	.next = nullptr,
	.priority = 0,
};

/* Tables come per section, not per node, in this memory model. */
void pgdat_page_ext_init(struct pglist_data *pgdat) {}

void __init page_ext_init(void)
{
	int nid;

	if (!invoke_need_callbacks())
		return;

	for_each_node_state(nid, N_MEMORY) {
		const unsigned long start_pfn = NODE_DATA(nid)->node_start_pfn;
		const unsigned long end_pfn = pgdat_end_pfn(NODE_DATA(nid));

		for (unsigned long pfn = start_pfn; pfn < end_pfn;
		     pfn = SECTION_ALIGN_UP(pfn + 1)) {
			/* Holes without a memory map, and sections shared with another node. */
			if (!pfn_valid(pfn))
				continue;
			if (early_pfn_to_nid(pfn) != nid)
				continue;
			if (init_section_page_ext(pfn, nid))
				panic("Out of memory");
		}
	}
	register_memory_notifier(&page_ext_nb);
	pr_info("allocated %ld bytes of page_ext\n", (long)total_usage);
	invoke_init_callbacks();
}

} // extern "C"
