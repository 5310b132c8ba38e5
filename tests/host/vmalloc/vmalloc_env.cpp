/*
 * Host versions of what mm/vmalloc.cpp calls outside itself (see
 * vmalloc_env.h). The page allocator is tests/host/common/pages_host.cpp.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_types.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>
#include <varno/sprintf.h>
#include "host_unprefix.h"
#include "common/manual_work_host.h"
#include "common/physmem_host.h"
#include "common/warn_list_host.h"
#include "vmalloc/vmalloc_env.h"

namespace {
// Guards page_table and made_entries. The other records are not locked, so a test reads and clears
// them from its one thread.
std::mutex pt_lock;
// Keyed by page-aligned address; an absent key means not mapped.
std::map<unsigned long, struct page *> page_table;
std::vector<std::pair<unsigned long, unsigned long>> flushes;
std::vector<std::string> log_lines, alloc_reports;
std::vector<std::pair<unsigned long, struct page *>> user_inserts;
long live_objects;
// Negative means no limit. A budget of 2 lets two allocations succeed; the third and all later
// ones fail until the budget is set again.
long fail_budget = -1;

// Sits directly before each object. Two words keep the object as well aligned as the block malloc
// returned.
struct ObjHeader {
	size_t size;
	size_t pad;
};

void *obj_alloc(size_t size, gfp_t flags)
{
	if (fail_budget == 0)
		return nullptr;
	if (fail_budget > 0)
		fail_budget--;
	// A zero-size request still gets a byte of its own behind the header.
	auto *h = (ObjHeader *)std::malloc(sizeof(ObjHeader) + (size ? size : 1));
	if (!h)
		return nullptr;
	h->size = size;
	// Memory not asked to be zeroed is filled with 0xa5, so code that wrongly counts on zeroes
	// misbehaves visibly.
	if (flags & __GFP_ZERO)
		std::memset(h + 1, 0, size);
	else
		std::memset(h + 1, 0xa5, size);
	live_objects++;
	return h + 1;
}
} // namespace

size_t fake_pt_entries()
{
	std::lock_guard<std::mutex> g(pt_lock);
	return page_table.size();
}

struct page *fake_pt_lookup(unsigned long addr)
{
	std::lock_guard<std::mutex> g(pt_lock);
	// Any address within a page finds it: 0x5234 is looked up as 0x5000.
	auto it = page_table.find(addr & ~4095UL);
	return it == page_table.end() ? nullptr : it->second;
}

// Plants a mapping, so that a later vmap_page_range_noflush() over this address fails.
void fake_pt_occupy(unsigned long addr, struct page *page)
{
	std::lock_guard<std::mutex> g(pt_lock);
	page_table[addr & ~4095UL] = page;
}

std::vector<std::pair<unsigned long, unsigned long>> &fake_flushes() { return flushes; }
std::vector<std::pair<unsigned long, struct page *>> &fake_user_inserts() { return user_inserts; }
std::vector<std::string> &fake_log() { return log_lines; }
std::vector<std::string> &fake_warnings() { return host_warn_list(); }
std::vector<std::string> &fake_alloc_reports() { return alloc_reports; }
// Flushes, user inserts and the page table are kept; a test clears those itself through the
// references.
void fake_logs_clear()
{
	log_lines.clear();
	host_warn_list().clear();
	alloc_reports.clear();
}
long fake_kmalloc_live() { return live_objects; }
void fake_kmalloc_fail_after(long n) { fail_budget = n; }
size_t fake_work_pending() { return host_work_pending(); }
void fake_run_work() { host_run_work(); }

extern "C" {
unsigned long vmalloc_base = 0xffffc90000000000UL;
unsigned long totalram_pages = PHYSMEM_HOST_PAGES;
int __preempt_count;
int cpu_number;

/* ---- kernel page-table ranges ---- */
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages)
{
	std::lock_guard<std::mutex> g(pt_lock);
	int nr = 0;
	if (start >= end)
		std::abort();
	for (unsigned long addr = start; addr < end; addr += 4096, nr++) {
		// A taken address or a null page ends the run with -12 (ENOMEM). Entries made before it
		// stay: if the second of three pages collides, the first remains mapped and the caller has
		// to unmap it.
		if (page_table.count(addr) || !pages[nr])
			return -12;
		page_table[addr] = pages[nr];
	}
	return nr;
}

void vunmap_page_range(unsigned long addr, unsigned long end)
{
	std::lock_guard<std::mutex> g(pt_lock);
	if (addr >= end)
		std::abort();
	// Removes the half-open range, so the page at end stays. Holes are no error, and the pages
	// themselves are not freed.
	page_table.erase(page_table.lower_bound(addr), page_table.lower_bound(end));
}

/* Page-table entries made on demand for areas whose entries the caller fills (alloc_vm_area). */
std::map<unsigned long, pte_t> made_entries;
struct mm_struct init_mm;

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	std::lock_guard<std::mutex> g(pt_lock);
	for (unsigned long a = addr; a < addr + size; a += 4096) {
		// The map creates a zeroed entry on first use and never moves it, so the caller may keep
		// the pointer. fn runs with pt_lock held and must not call anything here that takes it.
		int err = fn(&made_entries[a], nullptr, a, data);
		if (err)
			return err;
	}
	return 0;
}

/* User pages inserted, in order; an address outside the area fails as the real insertion does. */
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -14;
	user_inserts.emplace_back(addr, page);
	return 0;
}

struct page *vmalloc_to_page(const void *addr) { return fake_pt_lookup((unsigned long)addr); }
// addr must be mapped, as the lookup gives null otherwise.
unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

void flush_tlb_kernel_range(unsigned long start, unsigned long end) { flushes.emplace_back(start, end); }

/* ---- objects ---- */
void *__kmalloc(size_t size, gfp_t flags) { return obj_alloc(size, flags); }
void *kmalloc(size_t size, gfp_t flags) { return obj_alloc(size, flags); }
void *kmalloc_node(size_t size, gfp_t flags, int node) { return obj_alloc(size, flags); }
void kfree(const void *p)
{
	if (!p)
		return;
	live_objects--;
	// Steps back to the header, so p must be exactly a pointer that obj_alloc() returned.
	std::free((ObjHeader *)p - 1);
}
void kvfree(const void *p)
{
	// The address range alone decides which allocator gets the block back.
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}
bool slab_is_available(void) { return true; }

struct kmem_cache {
	size_t size;
	void (*ctor)(void *);
};
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *))
{
	auto *s = (struct kmem_cache *)std::malloc(sizeof(struct kmem_cache));
	s->size = size;
	s->ctor = ctor;
	return s;
}
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	// The constructor runs on every allocation, after the fill, whereas the kernel's slab runs it
	// when a slab is set up. Contents therefore do not survive a free.
	void *obj = obj_alloc(s->size, flags);
	if (obj && s->ctor)
		s->ctor(obj);
	return obj;
}
void kmem_cache_free(struct kmem_cache *s, void *obj) { kfree(obj); }

/* ---- reports ---- */
int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char level;
	std::string s = host_vformat_unleveled(fmt, ap, &level);
	va_end(ap);
	// A message with a level is stored as "<4>text"; one without is stored bare.
	if (level)
		s = std::string("<") + level + ">" + s;
	log_lines.push_back(s);
	return (int)s.size();
}
int __printk_ratelimit(const char *func) { return 1; }
void warn_alloc(gfp_t gfp_mask, const char *fmt, ...)
{
	// Suppressed reports leave no trace, so a test can check that __GFP_NOWARN was passed on.
	if (gfp_mask & __GFP_NOWARN)
		return;
	va_list ap;
	va_start(ap, fmt);
	alloc_reports.push_back(host_vformat(fmt, ap));
	va_end(ap);
}
void dump_stack(void) {}

/* ---- processors ---- */
int cpu_to_node(int cpu) { return 0; }
/* One host thread per test: pinning it to its processor is a no-op. */
void migrate_disable(void) {}
void migrate_enable(void) {}
}

/* Registering on the die chain syncs the kernel mappings: the host has one set of page tables. */
extern "C" void vmalloc_sync_all(void) {}
