/*
 * The kernel's page tables for one virtual area, as the p2m's area uses
 * them: page-middle entries handed out per 2 MiB, page tables in guest
 * pages, and host memory at the area's addresses that shows what the
 * entries map: copied in when an entry changes, and for a whole page table
 * installed at once page by page as the pages are looked up (the kernel
 * looks an entry up before it reads a shared region, and 512 such regions
 * would be a gigabyte). Stores go through to the page behind the entry; a store
 * through a read-only entry faults.
 */
#include "xen_sim.h"

#include <sys/mman.h>
#include <cstring>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/vmalloc.h>
#include <varno/xen/page.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/set_memory.h>
#include "host_unprefix.h"

namespace xensim {
AreaSim area;

static unsigned long frame_of_mfn(unsigned long mfn)
{
	if (mfn < mmu.m2p.size() && mmu.m2p[mfn] != ~0UL)
		return mmu.m2p[mfn];
	return mfn;	/* an identity frame */
}

static unsigned long region_of(unsigned long va) { return (va - area.base) >> 21; }
static bool in_area(unsigned long va) { return area.base && va >= area.base && va < area.base + area.size; }

/* What the area's page i of region r shows: the page its entry maps. */
static void sync_page(unsigned long r, unsigned int i)
{
	const pte_t *table = reinterpret_cast<const pte_t *>(area.tables[r]);
	char *dst = reinterpret_cast<char *>(area.base + (r << 21) + ((unsigned long)i << 12));
	if (!(table[i].pte & _PAGE_PRESENT)) {
		memset(dst, 0, 4096);
		return;
	}
	const unsigned long pfn = frame_of_mfn((table[i].pte & PTE_PFN_MASK) >> 12);
	memcpy(dst, __va(pfn << 12), 4096);
}

uint64_t *area_lookup(unsigned long va)
{
	if (!in_area(va))
		return nullptr;
	const unsigned long r = region_of(va);
	auto it = area.tables.find(r);
	if (it == area.tables.end())
		return nullptr;
	const unsigned int i = (unsigned int)((va >> 12) & 511);
	auto stale = area.stale.find(r);
	if (stale != area.stale.end() && !stale->second[i]) {
		sync_page(r, i);
		stale->second[i] = true;
	}
	return &it->second[i];
}

bool area_contains(unsigned long va) { return in_area(va); }


void area_reset()
{
	if (area.base)
		munmap(reinterpret_cast<void *>(area.mapped), area.mapped_size);
	area = AreaSim{};
}

} // namespace xensim

using namespace xensim;

extern "C" {

/* The MMU operations the area's tests install. */
void area_set_pte(pte_t *ptep, pte_t pte)
{
	ptep->pte = pte.pte;
	auto *table = reinterpret_cast<uint64_t *>((unsigned long)ptep & ~0xfffUL);
	for (const auto &t : area.tables)
		if (t.second == table) {
			const unsigned int i = (unsigned int)(reinterpret_cast<uint64_t *>(ptep) - table);
			auto stale = area.stale.find(t.first);
			if (stale == area.stale.end())
				sync_page(t.first, i);
			else
				stale->second[i] = false;
		}
}

void area_set_pmd(pmd_t *pmdp, pmd_t pmd)
{
	pmdp->pmd = pmd.pmd;
	for (auto &slot : area.pmds) {
		if (reinterpret_cast<pmd_t *>(&slot.second) != pmdp)
			continue;
		const unsigned long pfn = frame_of_mfn((pmd.pmd & PTE_PFN_MASK) >> 12);
		area.tables[slot.first] = static_cast<uint64_t *>(__va(pfn << 12));
		area.stale[slot.first].reset();
	}
}

void area_alloc_pte(struct mm_struct *mm, unsigned long pfn) { area.announced.push_back(pfn); }
void area_release_pte(unsigned long pfn) { area.released.push_back(pfn); }

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	const size_t len = vm->size + align;
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	area.mapped = (unsigned long)p;
	area.mapped_size = len;
	area.base = (area.mapped + align - 1) & ~(align - 1);
	area.size = vm->size;
	vm->addr = reinterpret_cast<void *>(area.base);
}

pmd_t *populate_extra_pmd(unsigned long vaddr)
{
	return reinterpret_cast<pmd_t *>(&area.pmds[region_of(vaddr)]);
}

pmd_t *lookup_pmd_address(unsigned long vaddr)
{
	auto it = area.pmds.find(region_of(vaddr));
	return in_area(vaddr) && it != area.pmds.end() ? reinterpret_cast<pmd_t *>(&it->second) : nullptr;
}

pte_t *populate_extra_pte(unsigned long vaddr)
{
	const unsigned long r = region_of(vaddr);
	if (!area.tables.count(r)) {
		unsigned long pfn;
		area.tables[r] = static_cast<uint64_t *>(guest_page(&pfn));
		area.pmds[r] = ((u64)pfn_to_mfn(pfn) << 12) | _KERNPG_TABLE;
	}
	return reinterpret_cast<pte_t *>(&area.tables[r][(vaddr >> 12) & 511]);
}

long __probe_kernel_write(void *dst, const void *src, size_t size)
{
	if (area_contains((unsigned long)dst)) {
		const uint64_t *pte = area_lookup((unsigned long)dst);
		if (!pte || !(*pte & _PAGE_PRESENT) || !(*pte & _PAGE_RW)) {
			area.faults++;
			return -EFAULT;
		}
		/* The page behind the entry is the same memory: it sees the store too. */
		const unsigned long pfn = frame_of_mfn((*pte & PTE_PFN_MASK) >> 12);
		memcpy(static_cast<char *>(__va(pfn << 12)) + ((unsigned long)dst & 0xfff), src, size);
	}
	memcpy(dst, src, size);
	return 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size)
{
	return __probe_kernel_write(dst, src, size);
}

} // extern "C"
