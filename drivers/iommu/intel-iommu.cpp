/*
 * Intel VT-d DMA remapping: domains with their I/O page tables, the root
 * and context tables that tie requester ids to domains, the DMA-mapping
 * operations every driver's mappings go through once remapping is on (with
 * unmaps batched on per-CPU queues and invalidated together), bring-up of
 * the units, and the IOMMU-API operations for users of unmanaged domains.
 */
#define pr_fmt(fmt) "DMAR: " fmt

#include <varno/intel-iommu.h>
#include <varno/memory.h>
#include <varno/page_ext.h>
#include <varno/dmar.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/iommu.h>
#include <varno/iova.h>
#include <varno/kexec.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/memblock.h>
#include <varno/memremap.h>
#include <varno/nodemask.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/numa.h>
#include <varno/pci.h>
#include <varno/percpu.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/smp.h>
#include <varno/preempt.h>
#include <varno/bitmap.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/set_memory.h>
#include "intel-iommu_internal.h"

// Ranges are handled as page-frame numbers, not byte addresses: with 4 KiB pages, 0xfee00000
// becomes frame 0xfee00. The shift drops the offset within the page, so callers that hand an
// address back to a driver must add that offset again.
#define IOVA_PFN(addr) ((addr) >> PAGE_SHIFT)
#define DMA_32BIT_PFN IOVA_PFN(DMA_BIT_MASK(32))
// I/O page 0 is never handed out by the allocators set up with this start. That lets 0 stand for
// failure: intel_alloc_iova() returns frame 0 when it finds no room, and intel_mapping_error()
// treats DMA address 0 as an error.
#define IOVA_START_PFN (1)
// One table level resolves nine address bits, because a 4 KiB table holds 512 entries of eight
// bytes.
#define LEVEL_STRIDE (9)
#define LEVEL_MASK (((u64)1 << LEVEL_STRIDE) - 1)
// Serves both as the limit on queued unmaps per CPU and as the length of each unit's entries array
// in struct deferred_flush_table. The two must stay equal or add_unmap() could index past the
// array.
#define HIGH_WATER_MARK 250
#define IOAPIC_RANGE_START (0xfee00000)
#define IOAPIC_RANGE_END (0xfeefffff)
// A root entry is two 64-bit words, so a 4 KiB root table has 256 of them, one for each bus
// number.
#define ROOT_ENTRY_NR (VTD_PAGE_SIZE / sizeof(struct root_entry))
#define CONTEXT_TT_MULTI_LEVEL 0
#define CONTEXT_TT_DEV_IOTLB 1
#define CONTEXT_TT_PASS_THROUGH 2
// Last frame number and last byte address of a domain of the given width. For gaw 39: the last
// frame is 2^27 - 1 = 0x7ffffff and the last byte is 0x7fffffffff, while DOMAIN_MAX_ADDR gives
// 0x7ffffff000, the start of the last page.
#define __DOMAIN_MAX_PFN(gaw) ((((u64)1) << ((gaw) - VTD_PAGE_SHIFT)) - 1)
#define __DOMAIN_MAX_ADDR(gaw) ((((u64)1) << (gaw)) - 1)
#define DOMAIN_MAX_ADDR(gaw) (((u64)__DOMAIN_MAX_PFN(gaw)) << VTD_PAGE_SHIFT)
#define DOMAIN_MAX_PFN_FOR(domain) domain_max_pfn(domain)

namespace {

constexpr int NOTIFY_DONE = 0;
constexpr int NOTIFY_OK = 1;


// Smallest power of two not below n: for 5, __fls(4) is 2 and the result is 8; for 8, __fls(7) is
// also 2 and the result stays 8. Zero and one are answered separately because __fls(0) is
// undefined.
inline unsigned long __roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (__fls(n - 1) + 1);
}

// Rounds down, so callers that need a mask covering a whole range pass it a value already rounded
// up to a power of two. n must not be 0.
inline unsigned int ilog2(unsigned long n)
{
	return static_cast<unsigned int>(__fls(n));
}

// Smallest order whose block holds size bytes: with 4 KiB pages, 12 KiB needs order 2 (16 KiB).
// Allocation and release of coherent memory both derive the order from the page-aligned size, so
// they agree without storing it.
inline int get_order(size_t size)
{
	int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

// Returns what was in *ptr before. The store happened only if that equals old, so with old == 0 a
// non-zero result means that another value was already there and has been left in place.
inline u64 cmpxchg(u64 *ptr, u64 old, u64 val)
{
	return __sync_val_compare_and_swap(ptr, old, val);
}

/* The entry is private to its mapper: no other CPU races for it. */
inline u64 cmpxchg_local(u64 *ptr, u64 old, u64 val)
{
	return __sync_val_compare_and_swap(ptr, old, val);
}

inline dma_addr_t sg_dma_address(struct scatterlist *sg)
{
	return sg->dma_address;
}

inline unsigned int sg_dma_len(struct scatterlist *sg)
{
	return sg->dma_length;
}

} // namespace

extern "C" {

// Remapping stays off until "intel_iommu=on" clears this; intel_iommu_init() then gives up with
// -ENODEV after parsing the tables if it is still set.
int dmar_disabled = 1;
// When cleared, by the command line or by a chipset quirk, init_no_remapping_devices() marks units
// that serve only display devices as ignored and lets those devices bypass translation.
int dmar_map_gfx = 1;
int dmar_forcedac;
// With strict set, intel_unmap() invalidates before it returns and frees the address range at
// once. Otherwise ranges wait in a per-CPU queue, and a device may still reach an unmapped page
// until the queue is drained.
int intel_iommu_strict;
int intel_iommu_superpage = 1;
int intel_iommu_ecs = 1;
int intel_iommu_pasid28;
int rwbf_quirk;
// Set as the last step of intel_iommu_init(). dmar_iommu_hotplug() does nothing while it is 0,
// because the arrays it would touch may not exist.
int intel_iommu_enabled;
EXPORT_SYMBOL_GPL(intel_iommu_enabled);
int intel_iommu_gfx_mapped;
EXPORT_SYMBOL_GPL(intel_iommu_gfx_mapped);
// Length of g_iommus, of each CPU's array of flush tables and of the loops over a domain's
// per-unit counters. A unit's seq_id is the index into them. init_dmars() raises it to
// DMAR_UNITS_SUPPORTED before anything is allocated from it.
int g_num_of_iommus;
struct intel_iommu **g_iommus;
// Bit set of the IDENTMAP_ values. Non-zero means that the static identity domain is created at
// bring-up and that iommu_no_mapping() may place devices in it.
int iommu_identity_mapping;
// Assumed at first, then cleared by init_dmars() as soon as one unit lacks pass-through. It has to
// hold for the units together, since the one identity domain either has a filled page table or
// does not.
int hw_pass_through = 1;

}

namespace {

// Template of addresses that must not be used for DMA. Each new domain copies it, so a range has
// to be reserved here before the first domain is created.
struct iova_domain reserved_iova_list;
// The one domain shared by identity-mapped devices. It is null unless an identity mapping was
// asked for, and its page table is left empty when the units do pass-through themselves.
struct dmar_domain *si_domain;

// Bits, not a sequence: they are combined in iommu_identity_mapping. The "pasid28" option sets the
// value 2 there, which is the graphics bit.
constexpr int IDENTMAP_ALL = 1, IDENTMAP_GFX = 2, IDENTMAP_AZALIA = 4;
struct kmem_cache *iommu_domain_cache;
struct kmem_cache *iommu_devinfo_cache;
// Holds each attached device record through its "global" link, while the "link" field puts the
// same record on its domain's own list. device_domain_lock guards both lists and must be taken
// before a unit's lock, never after it.
LIST_HEAD(device_domain_list);
DEFINE_SPINLOCK(device_domain_lock);

/* ---- address-width arithmetic ---- */

inline int agaw_to_level(int agaw)
{
	return agaw + 2;
}

// Two levels cover 30 bits (12 of page offset and 2 x 9), each further level nine more: agaw 1
// gives 39 bits, agaw 2 gives 48. The minimum caps the widest table, whose arithmetic would
// otherwise exceed the address size.
inline int agaw_to_width(int agaw)
{
	return min_t(int, 30 + agaw * LEVEL_STRIDE, MAX_AGAW_WIDTH);
}

// Rounds up, so the table is never too small for the width: 48 gives (48 - 30) / 9 = 2, and 40
// also gives 2 because 10 / 9 rounds up.
inline int width_to_agaw(int width)
{
	return DIV_ROUND_UP(width - 30, LEVEL_STRIDE);
}

// Frame-number bits below a level's index: 0 at level 1, 9 at level 2, 18 at level 3.
inline unsigned int level_to_offset_bits(int level)
{
	return (level - 1) * LEVEL_STRIDE;
}

// Index into the table of the given level. For frame 0x12345, level 1 uses 0x145 and level 2 uses
// 0x12345 >> 9 = 0x91.
inline int pfn_level_offset(unsigned long pfn, int level)
{
	return (pfn >> level_to_offset_bits(level)) & LEVEL_MASK;
}

inline unsigned long level_mask(int level)
{
	return -1UL << level_to_offset_bits(level);
}

inline unsigned long level_size(int level)
{
	return 1UL << level_to_offset_bits(level);
}

// Rounds up to the next entry boundary of the level and leaves an aligned number alone. At level
// 2, 513 becomes 1024 and 512 stays 512, so callers that must move forward pass the frame number
// plus one.
inline unsigned long align_to_level(unsigned long pfn, int level)
{
	return (pfn + level_size(level) - 1) & level_mask(level);
}

// Pages mapped by one entry of the level: 1 at level 1, 512 at level 2. The cap keeps the shift
// within the width of a frame number for the topmost level.
inline unsigned long lvl_to_nr_pages(unsigned int lvl)
{
	return 1UL << min_t(int, (lvl - 1) * LEVEL_STRIDE, MAX_AGAW_PFN_WIDTH);
}

// Widens a guest width to one that a whole number of table levels resolves, since 12 offset bits
// plus multiples of nine are the only exact fits: 40 gives remainder 1 and becomes 48, and 48
// stays as it is.
inline int guestwidth_to_adjustwidth(int gaw)
{
	const int r = (gaw - 12) % 9;
	int agaw = r == 0 ? gaw : gaw + 9 - r;
	if (agaw > 64)
		agaw = 64;
	return agaw;
}

inline unsigned long domain_pfn_supported_max(struct dmar_domain *domain)
{
	return (1UL << (agaw_to_width(domain->agaw) - VTD_PAGE_SHIFT));
}

// Checks against what the table can index, not against the domain's gaw, which may be smaller. The
// first comparison keeps the shift below the word size, where shifting would be undefined.
inline bool domain_pfn_supported(struct dmar_domain *domain, unsigned long pfn)
{
	const int addr_width = agaw_to_width(domain->agaw) - VTD_PAGE_SHIFT;
	return !(addr_width < BITS_PER_LONG && pfn >> addr_width);
}

inline unsigned long domain_max_pfn(struct dmar_domain *domain)
{
	return (1UL << (domain->gaw - VTD_PAGE_SHIFT)) - 1;
}

// There is no separate present bit: an entry counts as present as soon as it grants read or write.
// For that reason a mapping with neither permission is refused in __domain_mapping().
inline bool dma_pte_present(struct dma_pte *pte)
{
	return (pte->val & 3) != 0;
}

inline bool dma_pte_superpage(struct dma_pte *pte)
{
	return (pte->val & DMA_PTE_LARGE_PAGE) != 0;
}

inline u64 dma_pte_addr(struct dma_pte *pte)
{
	return pte->val & VTD_PAGE_MASK;
}

inline void dma_clear_pte(struct dma_pte *pte)
{
	pte->val = 0;
}

// True when a moving entry pointer has just stepped over the end of a table, because tables are
// page-sized and page-aligned. Loops test it after the increment; a pointer to entry 0 at the
// start of a loop would test true as well.
inline bool first_pte_in_page(struct dma_pte *pte)
{
	return !(reinterpret_cast<unsigned long>(pte) & ~VTD_PAGE_MASK);
}

// The generic domain is embedded in the driver's own structure, so no lookup is needed. It must
// not be used on a domain that this driver did not allocate.
inline struct dmar_domain *to_dmar_domain(struct iommu_domain *dom)
{
	return container_of(dom, struct dmar_domain, domain);
}

inline bool domain_type_is_vm(struct dmar_domain *domain)
{
	return domain->flags & DOMAIN_FLAG_VIRTUAL_MACHINE;
}

inline bool domain_type_is_vm_or_si(struct dmar_domain *domain)
{
	return domain->flags & (DOMAIN_FLAG_VIRTUAL_MACHINE | DOMAIN_FLAG_STATIC_IDENTITY);
}

// Writes the entries back to memory when some unit of the domain does not snoop the CPU caches;
// such a unit would otherwise walk stale tables. It relies on iommu_coherency being kept current
// as units come and go.
void domain_flush_cache(struct dmar_domain *domain, void *addr, int size)
{
	if (!domain->iommu_coherency)
		clflush_cache_range(addr, size);
}

void __iommu_flush_cache(struct intel_iommu *iommu, void *addr, int size)
{
	if (!ecap_coherent(iommu->ecap))
		clflush_cache_range(addr, size);
}

// Zeroed memory makes a valid empty table, as no entry is present. The allocation must not sleep
// because callers such as domain_context_mapping_one() hold spinlocks.
void *alloc_pgtable_page(int node)
{
	struct page *page = alloc_pages_node(node, GFP_ATOMIC | __GFP_ZERO, 0);
	return page ? page_address(page) : nullptr;
}

void free_pgtable_page(void *vaddr)
{
	free_page(reinterpret_cast<unsigned long>(vaddr));
}

inline void *phys_to_virt_table(u64 phys)
{
	return __va(phys);
}

} // namespace

extern "C" {

// Largest supported table depth that does not exceed the wanted width, or -1 if there is none. It
// searches downwards: with sagaw bits 1 and 2 set, a width of 48 starts at 2 and takes it, and a
// width of 39 starts at 1.
int __iommu_calculate_agaw(struct intel_iommu *iommu, int max_gaw)
{
	const unsigned long sagaw = cap_sagaw(iommu->cap);
	for (int agaw = width_to_agaw(max_gaw); agaw >= 0; agaw--)
		if (test_bit(agaw, &sagaw))
			return agaw;
	return -1;
}

int iommu_calculate_max_sagaw(struct intel_iommu *iommu)
{
	return __iommu_calculate_agaw(iommu, MAX_AGAW_WIDTH);
}

int iommu_calculate_agaw(struct intel_iommu *iommu)
{
	return __iommu_calculate_agaw(iommu, DEFAULT_DOMAIN_ADDRESS_WIDTH);
}

// Whether this kernel uses the extended root and context format on the unit. The format decides
// how iommu_context_addr() indexes the tables, so the answer must not change while tables exist.
bool ecs_enabled(struct intel_iommu *iommu)
{
	return intel_iommu_ecs && ecap_ecs(iommu->ecap) &&
	       (intel_iommu_pasid28 || !ecap_broken_pasid(iommu->ecap));
}

} // namespace

/* PASIDs are in use on a unit in extended mode that offers them (the early, pre-production bit counts too). */
extern "C" bool pasid_enabled(struct intel_iommu *iommu)
{
	return ecs_enabled(iommu) && (ecap_pasid(iommu->ecap) || ecap_broken_pasid(iommu->ecap));
}

extern "C" {

/* Options of "intel_iommu=": items compared by prefix, in table order. */
int __init intel_iommu_setup(char *str)
{
	struct Word {
		const char *word;
		void (*apply)();
		const char *message;
	};
	static const Word words[] = {
		{ "on", [] { dmar_disabled = 0; }, "DMAR: IOMMU enabled\n" },
		{ "off", [] { dmar_disabled = 1; }, "DMAR: IOMMU disabled\n" },
		{ "igfx_off", [] { dmar_map_gfx = 0; }, "DMAR: Disable GFX device mapping\n" },
		{ "forcedac", [] { dmar_forcedac = 1; }, "DMAR: Forcing DAC for PCI devices\n" },
		{ "strict", [] { intel_iommu_strict = 1; }, "DMAR: Disable batched IOTLB flush\n" },
		{ "sp_off", [] { intel_iommu_superpage = 0; }, "DMAR: Disable supported super page\n" },
		{ "ecs_off", [] { intel_iommu_ecs = 0; },
		  "Intel-IOMMU: disable extended context table support\n" },
		{ "pasid28", [] { intel_iommu_pasid28 = 1; iommu_identity_mapping |= 2; },
		  "Intel-IOMMU: enable pre-production PASID support\n" },
	};

	/* "intel_iommu=" with nothing after it. */
	if (!str || !*str)
		return -EINVAL;
	// Words are separated by one or more commas. A word that matches no table entry is skipped
	// without an error, and since only the prefix is compared, trailing characters after a known
	// word are ignored.
	while (*str) {
		for (const Word &w : words) {
			if (!strncmp(str, w.word, strlen(w.word))) {
				w.apply();
				printk(KERN_INFO "%s", w.message);
				break;
			}
		}
		str += strcspn(str, ",");
		while (*str == ',')
			str++;
	}
	return 0;
}
__setup("intel_iommu=", intel_iommu_setup);

} // extern "C"

namespace {

/* ---- domains and capabilities ---- */

struct dmar_domain *alloc_domain(int flags)
{
	auto *domain = static_cast<struct dmar_domain *>(kmem_cache_zalloc(iommu_domain_cache, GFP_ATOMIC));
	if (!domain)
		return nullptr;
	domain->nid = NUMA_NO_NODE;
	domain->flags = flags;
	INIT_LIST_HEAD(&domain->devices);
	return domain;
}

void free_domain_mem(struct dmar_domain *domain)
{
	kmem_cache_free(iommu_domain_cache, domain);
}

// One non-coherent unit among those the domain is attached to makes the whole domain non-coherent,
// because they walk the same tables. It has to run again whenever a unit's count rises from or
// falls to zero.
void domain_update_iommu_coherency(struct dmar_domain *domain)
{
	bool found = false;
	domain->iommu_coherency = 1;

	for (int i = 0; i < g_num_of_iommus; i++) {
		if (!domain->iommu_refcnt[i] || !g_iommus || !g_iommus[i])
			continue;
		found = true;
		if (!ecap_coherent(g_iommus[i]->ecap)) {
			domain->iommu_coherency = 0;
			break;
		}
	}
	if (found)
		return;

	/* Not attached anywhere yet: be as careful as the least coherent unit. */
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	rcu_read_lock();
	for_each_active_iommu (iommu, drhd) {
		if (!ecap_coherent(iommu->ecap)) {
			domain->iommu_coherency = 0;
			break;
		}
	}
	rcu_read_unlock();
}

// Snoop control can be promised only if each active unit has it, apart from the one to skip. Hot
// addition passes the new unit as skip to learn what the units already running offer.
int domain_update_iommu_snooping(struct intel_iommu *skip)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	int ret = 1;

	rcu_read_lock();
	for_each_active_iommu (iommu, drhd) {
		if (iommu != skip && !ecap_sc_support(iommu->ecap)) {
			ret = 0;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// Number of levels above the 4 KiB one at which superpages may be used, judged by the capability
// bits common to the units. A common mask of 0x3 gives 2, 0x1 gives 1, and no common bit gives 0.
int domain_update_iommu_superpage(struct intel_iommu *skip)
{
	if (!intel_iommu_superpage)
		return 0;

	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	unsigned long mask = 0xf;
	rcu_read_lock();
	for_each_active_iommu (iommu, drhd) {
		if (iommu != skip) {
			mask &= cap_super_page_val(iommu->cap);
			if (!mask)
				break;
		}
	}
	rcu_read_unlock();
	return mask ? static_cast<int>(__fls(mask)) + 1 : 0;
}

void domain_update_iommu_cap(struct dmar_domain *domain)
{
	domain_update_iommu_coherency(domain);
	domain->iommu_snooping = domain_update_iommu_snooping(nullptr);
	domain->iommu_superpage = domain_update_iommu_superpage(nullptr);
}

// Finds the first unit on which the domain has devices. A domain made for the DMA API belongs to
// one unit, so the first is also the right one; the result is null while it is not attached.
struct intel_iommu *domain_get_iommu(struct dmar_domain *domain)
{
	/* Only DMA-API domains have a single unit worth asking for. */
	BUG_ON(domain_type_is_vm_or_si(domain));
	for (int iommu_id = 0; iommu_id < g_num_of_iommus; iommu_id++)
		if (domain->iommu_refcnt[iommu_id])
			return g_iommus[iommu_id];
	return nullptr;
}

/* ---- page tables ---- */

struct dma_pte *pfn_to_dma_pte(struct dmar_domain *domain, unsigned long pfn, int *target_level)
{
	BUG_ON(!domain->pgd);
	if (!domain_pfn_supported(domain, pfn))
		return nullptr;

	struct dma_pte *parent = domain->pgd, *pte = nullptr;
	int level = agaw_to_level(domain->agaw);

	while (true) {
		const int offset = pfn_level_offset(pfn, level);
		pte = &parent[offset];
		// The lookup mode must stop before the allocation below, otherwise merely asking for a
		// translation would build tables.
		if (!*target_level && (dma_pte_superpage(pte) || !dma_pte_present(pte)))
			break;
		if (level == *target_level)
			break;

		if (!dma_pte_present(pte)) {
			void *tmp_page = alloc_pgtable_page(domain->nid);
			if (!tmp_page)
				return nullptr;
			// The empty table is written back before any entry points to it. In the other order a
			// non-coherent unit could follow the new entry and read whatever memory held earlier.
			domain_flush_cache(domain, tmp_page, VTD_PAGE_SIZE);
			const u64 pteval = (__pa(tmp_page) & VTD_PAGE_MASK) | DMA_PTE_READ | DMA_PTE_WRITE;
			// Mappings in neighbouring ranges may need the same table at the same time. The loser
			// frees its own page and goes on through the entry the winner installed, which is why
			// pte is read again below instead of using tmp_page.
			if (cmpxchg(&pte->val, 0ULL, pteval))
				free_pgtable_page(tmp_page); /* someone else installed a table */
			else
				domain_flush_cache(domain, pte, sizeof(*pte));
		}
		if (level == 1)
			break;

		parent = static_cast<struct dma_pte *>(phys_to_virt_table(dma_pte_addr(pte)));
		level--;
	}

	if (!*target_level)
		*target_level = level;
	return pte;
}

/* The entry at a level, or the superpage above it; nothing when a table is missing. */
struct dma_pte *dma_pfn_level_pte(struct dmar_domain *domain, unsigned long pfn, int level,
				  int *large_page)
{
	// On return *large_page is the level where the walk ended early, at a hole or a superpage. It
	// is left untouched when the wanted level is reached, so callers set it to that level
	// beforehand.
	struct dma_pte *parent = domain->pgd;
	int total = agaw_to_level(domain->agaw);

	while (level <= total) {
		const int offset = pfn_level_offset(pfn, total);
		struct dma_pte *pte = &parent[offset];
		if (level == total)
			return pte;
		if (!dma_pte_present(pte)) {
			*large_page = total;
			break;
		}
		if (dma_pte_superpage(pte)) {
			*large_page = total;
			return pte;
		}
		parent = static_cast<struct dma_pte *>(phys_to_virt_table(dma_pte_addr(pte)));
		total--;
	}
	return nullptr;
}

} // namespace

// Clears leaf entries but leaves the tables that held them in place. A superpage touched by the
// range is cleared whole, since it is a single entry. Both bounds are inclusive.
void dma_pte_clear_range(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn)
{
	BUG_ON(!domain_pfn_supported(domain, start_pfn));
	BUG_ON(!domain_pfn_supported(domain, last_pfn));
	BUG_ON(start_pfn > last_pfn);

	do {
		// Level 1 is preset because dma_pfn_level_pte() writes this only when it stops higher up.
		// With a hole at level 2, frame 0x1005 moves on to align_to_level(0x1006, 2) = 0x1200.
		int large_page = 1;
		struct dma_pte *first_pte, *pte;
		first_pte = pte = dma_pfn_level_pte(domain, start_pfn, 1, &large_page);
		if (!pte) {
			/*
			 * Only the span of the missing entry is empty: its
			 * neighbours in the same table may still map pages.
			 */
			start_pfn = align_to_level(start_pfn + 1, large_page);
			continue;
		}
		do {
			dma_clear_pte(pte);
			start_pfn += lvl_to_nr_pages(large_page);
			// Entries are cleared in a run up to the end of the table, so the table is looked up
			// once and its changed part is written back with one flush.
			pte++;
		} while (start_pfn <= last_pfn && !first_pte_in_page(pte));

		domain_flush_cache(domain, first_pte,
				   static_cast<int>(reinterpret_cast<char *>(pte) - reinterpret_cast<char *>(first_pte)));
	} while (start_pfn && start_pfn <= last_pfn);
}

namespace {

/*
 * Frees the tables the range covers whole, below entries of level
 * retain_level (the tables of such entries stay); with a free list, the
 * tables go on it instead, for the caller to free after invalidation.
 */
void dma_pte_free_level(struct dmar_domain *domain, int level, struct dma_pte *pte, unsigned long pfn,
			unsigned long start_pfn, unsigned long last_pfn, int retain_level,
			struct page **freelist = nullptr)
{
	// A nested call gets the first frame of its table as pfn. Taking the larger value starts at
	// the range's first entry when the range begins inside this table, and at entry 0 otherwise.
	pfn = max(start_pfn, pfn);
	pte = &pte[pfn_level_offset(pfn, level)];

	do {
		if (!dma_pte_present(pte) || dma_pte_superpage(pte))
			goto next;

		{
			const unsigned long level_pfn = pfn & level_mask(level);
			auto *level_pte = static_cast<struct dma_pte *>(phys_to_virt_table(dma_pte_addr(pte)));

			// Entries at level 2 point to level 1 tables, which have no tables below them, so
			// recursion ends there. Lower tables are dealt with before the one that leads to them,
			// as they can only be found through it.
			if (level > 2)
				dma_pte_free_level(domain, level - 1, level_pte, level_pfn, start_pfn, last_pfn,
						   retain_level, freelist);

			/* Free the table only when the range covers all of it. */
			if (level < retain_level &&
			    !(start_pfn > level_pfn || last_pfn < level_pfn + level_size(level) - 1)) {
				// The entry is cleared and written back before its table is freed, so that a fresh
				// walk by a unit no longer leads into memory that is being returned.
				dma_clear_pte(pte);
				domain_flush_cache(domain, pte, sizeof(*pte));
				if (freelist) {
					// The link is kept in struct page, not in the table itself: a unit with cached
					// upper entries may still be reading the table until it is invalidated.
					struct page *pg = virt_to_page(level_pte);
					pg->freelist = *freelist;
					*freelist = pg;
				} else {
					free_pgtable_page(level_pte);
				}
			}
		}
next:
		pfn += level_size(level);
	} while (!first_pte_in_page(++pte) && pfn <= last_pfn);
}

} // namespace

// Clears a range, then frees its tables directly, with no free list. The retain level is one above
// the top, so no level is held back. The top table goes only if the range is the whole domain, and
// then pgd becomes null.
void dma_pte_free_pagetable(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn)
{
	dma_pte_clear_range(domain, start_pfn, last_pfn);
	dma_pte_free_level(domain, agaw_to_level(domain->agaw), domain->pgd, 0, start_pfn, last_pfn,
			   agaw_to_level(domain->agaw) + 1);

	if (start_pfn == 0 && last_pfn == domain_max_pfn(domain)) {
		free_pgtable_page(domain->pgd);
		domain->pgd = nullptr;
	}
}

namespace {

// Puts the table that pte points to on the list, followed by the tables below it. Nothing is
// cleared inside them: the caller cuts the whole subtree off by clearing the one entry above it.
struct page *dma_pte_list_pagetables(struct dmar_domain *domain, int level, struct dma_pte *pte,
				     struct page *freelist)
{
	struct page *pg = pfn_to_page(dma_pte_addr(pte) >> PAGE_SHIFT);
	pg->freelist = freelist;
	freelist = pg;

	// A level 1 table holds only page addresses. Reading those as tables would put the mapped
	// memory itself on the list of pages to free.
	if (level == 1)
		return freelist;

	pte = static_cast<struct dma_pte *>(page_address(pg));
	do {
		if (dma_pte_present(pte) && !dma_pte_superpage(pte))
			freelist = dma_pte_list_pagetables(domain, level - 1, pte, freelist);
		pte++;
	} while (!first_pte_in_page(pte));
	return freelist;
}

// Clears the range in one pass from the top. An entry whose span lies wholly inside loses its
// subtree to the free list, and a partly covered table is entered instead. At level 2 an entry
// spans 512 frames, so 0x200-0x3ff drops a whole table while 0x200-0x2ff only clears entries
// within it.
struct page *dma_pte_clear_level(struct dmar_domain *domain, int level, struct dma_pte *pte,
				 unsigned long pfn, unsigned long start_pfn, unsigned long last_pfn,
				 struct page *freelist)
{
	struct dma_pte *first_pte = nullptr, *last_pte = nullptr;

	pfn = max(start_pfn, pfn);
	pte = &pte[pfn_level_offset(pfn, level)];

	do {
		if (!dma_pte_present(pte))
			goto next;

		{
			const unsigned long level_pfn = pfn & level_mask(level);
			if (start_pfn <= level_pfn && last_pfn >= level_pfn + level_size(level) - 1) {
				/* The whole span goes: its tables go on the free list. */
				if (level > 1 && !dma_pte_superpage(pte))
					freelist = dma_pte_list_pagetables(domain, level - 1, pte, freelist);
				dma_clear_pte(pte);
				// First and last changed entries bound the later write-back, so the table is
				// flushed once and not entry by entry.
				if (!first_pte)
					first_pte = pte;
				last_pte = pte;
			} else if (dma_pte_superpage(pte)) {
				/* A superpage has no table below it: it can only go whole. */
				dma_clear_pte(pte);
				if (!first_pte)
					first_pte = pte;
				last_pte = pte;
			} else if (level > 1) {
				freelist = dma_pte_clear_level(
					domain, level - 1,
					static_cast<struct dma_pte *>(phys_to_virt_table(dma_pte_addr(pte))), level_pfn,
					start_pfn, last_pfn, freelist);
			}
		}
next:
		pfn += level_size(level);
	} while (!first_pte_in_page(++pte) && pfn <= last_pfn);

	if (first_pte)
		domain_flush_cache(domain, first_pte,
				   static_cast<int>(reinterpret_cast<char *>(++last_pte) -
						    reinterpret_cast<char *>(first_pte)));
	return freelist;
}

} // namespace

// Unmaps an inclusive range and returns the table pages it cut off, linked through struct page.
// The caller must invalidate the units' caches for the range before it passes the list to
// dma_free_pagelist(). A null list means that only leaf entries changed, and callers use that as
// an invalidation hint.
struct page *domain_unmap(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn)
{
	BUG_ON(!domain_pfn_supported(domain, start_pfn));
	BUG_ON(!domain_pfn_supported(domain, last_pfn));
	BUG_ON(start_pfn > last_pfn);

	struct page *freelist = dma_pte_clear_level(domain, agaw_to_level(domain->agaw), domain->pgd, 0,
						    start_pfn, last_pfn, nullptr);

	// The whole domain is going, so its top table joins the list too. Nothing may be mapped in the
	// domain afterwards; pfn_to_dma_pte() stops on a null pgd.
	if (start_pfn == 0 && last_pfn == domain_max_pfn(domain)) {
		struct page *pgd_page = virt_to_page(domain->pgd);
		pgd_page->freelist = freelist;
		freelist = pgd_page;
		domain->pgd = nullptr;
	}
	return freelist;
}

void dma_free_pagelist(struct page *freelist)
{
	struct page *pg;
	// The link is read before the page is freed, since it lives in that page's own descriptor. A
	// null list is fine and frees nothing.
	while ((pg = freelist)) {
		freelist = static_cast<struct page *>(pg->freelist);
		free_pgtable_page(page_address(pg));
	}
}

// Maps nr_pages from iov_pfn on, either to one physical run starting at phys_pfn or, when sg is
// given, to the pieces of a scatterlist laid end to end. It picks the page size for each stretch
// and writes back what it changed. The IOTLB flush for new mappings is left to the caller.
int __domain_mapping(struct dmar_domain *domain, unsigned long iov_pfn, struct scatterlist *sg,
		     unsigned long phys_pfn, unsigned long nr_pages, int prot)
{
	struct dma_pte *first_pte = nullptr, *pte = nullptr;
	phys_addr_t pteval = 0;
	unsigned long sg_res = 0;
	unsigned int largepage_lvl = 0;
	unsigned long lvl_pages = 0;

	BUG_ON(!domain_pfn_supported(domain, iov_pfn + nr_pages - 1));

	if ((prot & (DMA_PTE_READ | DMA_PTE_WRITE)) == 0)
		return -EINVAL;
	prot &= DMA_PTE_READ | DMA_PTE_WRITE | DMA_PTE_SNP;

	if (!sg) {
		sg_res = nr_pages;
		pteval = (static_cast<phys_addr_t>(phys_pfn) << VTD_PAGE_SHIFT) | prot;
	}

	while (nr_pages > 0) {
		if (!sg_res) {
			// An element fills whole pages: offset 0xe00 with length 0x400 ends at 0x1200 and
			// takes two. The device address keeps the offset, while the entry value drops it,
			// which leaves the low bits free for the permission flags.
			const unsigned int pgoff = sg->offset & ~PAGE_MASK;
			sg_res = (pgoff + sg->length + VTD_PAGE_SIZE - 1) >> VTD_PAGE_SHIFT;
			sg->dma_address = (static_cast<dma_addr_t>(iov_pfn) << VTD_PAGE_SHIFT) + pgoff;
			sg->dma_length = sg->length;
			pteval = (sg_phys(sg) - pgoff) | prot;
			phys_pfn = pteval >> VTD_PAGE_SHIFT;
		}

		// A null cursor means that a new stretch begins, so the page size is chosen afresh. As
		// long as the cursor is set, the next entry lies in the same table at the same level.
		if (!pte) {
			/* The largest level both page numbers are aligned to, and the run fills. */
			largepage_lvl = 1;
			int support = domain->iommu_superpage;
			unsigned long pfnmerge = iov_pfn | phys_pfn;
			unsigned long pages = sg_res;
			// OR-ing both frame numbers tests their alignment in one go. For 0x200 to 0x400 with
			// 1024 pages: the low nine bits of 0x600 are clear, pages becomes 2 and level 2 is
			// chosen; then 3 is not aligned, so 2 MiB entries are used.
			while (support && !(pfnmerge & ~VTD_STRIDE_MASK)) {
				pages >>= VTD_STRIDE_SHIFT;
				if (!pages)
					break;
				pfnmerge >>= VTD_STRIDE_SHIFT;
				largepage_lvl++;
				support--;
			}

			int level = static_cast<int>(largepage_lvl);
			// The level is passed by address in a local copy. As it is not 0, the walk creates the
			// missing tables and stops at the entry of exactly this level.
			first_pte = pte = pfn_to_dma_pte(domain, iov_pfn, &level);
			if (!pte)
				return -ENOMEM;
			if (largepage_lvl > 1) {
				pteval |= DMA_PTE_LARGE_PAGE;
				lvl_pages = lvl_to_nr_pages(largepage_lvl);
				/*
				 * Tables below whole superpages are replaced by them;
				 * the table that holds the superpage entries stays,
				 * even when the run covers all of it. A unit may
				 * still cache the entries that led to the old tables
				 * (an unmap that kept them invalidated only leaves):
				 * they are freed after its caches of the range are.
				 */
				const unsigned long nr_superpages = sg_res / lvl_pages;
				const unsigned long end_pfn = iov_pfn + nr_superpages * lvl_pages - 1;
				// Old leaf entries go first. The tables that held them are still linked, empty,
				// under the entries that the superpages are about to take over, and the next step
				// unlinks them.
				dma_pte_clear_range(domain, iov_pfn, end_pfn);
				struct page *freelist = nullptr;
				dma_pte_free_level(domain, agaw_to_level(domain->agaw), domain->pgd, 0, iov_pfn,
						   end_pfn, static_cast<int>(largepage_lvl) + 1, &freelist);
				if (freelist) {
					for (int i = 0; i < g_num_of_iommus; i++)
						if (domain->iommu_refcnt[i] && g_iommus[i])
							iommu_flush_iotlb_psi(g_iommus[i], domain, iov_pfn,
									      static_cast<unsigned int>(end_pfn - iov_pfn + 1),
									      0, 0);
					dma_free_pagelist(freelist);
				}
			} else {
				// The value may carry the flag over from a superpage stretch of the same run; in a
				// level 1 entry it does not belong.
				pteval &= ~static_cast<phys_addr_t>(DMA_PTE_LARGE_PAGE);
			}
		}

		u64 expected = 0;
		// Stores only into an empty entry. If something is mapped there already it is kept and
		// reported, because the range was supposed to be free.
		const u64 tmp = cmpxchg_local(&pte->val, expected, static_cast<u64>(pteval));
		if (tmp) {
			pr_crit("ERROR: DMA PTE for vPFN 0x%lx already set (to %llx not %llx)\n", iov_pfn,
				(unsigned long long)tmp, (unsigned long long)pteval);
			WARN_ON(1);
		}

		lvl_pages = lvl_to_nr_pages(largepage_lvl);
		BUG_ON(nr_pages < lvl_pages);
		BUG_ON(sg_res < lvl_pages);

		// The counters move by the size of the entry just written. The checks above guarantee that
		// a superpage neither runs past the request nor past the current physical run, so the
		// unsigned counts cannot wrap.
		nr_pages -= lvl_pages;
		iov_pfn += lvl_pages;
		phys_pfn += lvl_pages;
		pteval += lvl_pages * VTD_PAGE_SIZE;
		sg_res -= lvl_pages;

		pte++;
		// The cursor is given up at the end of a table, at the end of the request, or when too
		// little is left for another superpage; the changed entries are written back first. A run
		// of 4 KiB entries keeps its cursor from one scatterlist element to the next.
		if (!nr_pages || first_pte_in_page(pte) || (largepage_lvl > 1 && sg_res < lvl_pages)) {
			domain_flush_cache(domain, first_pte,
					   static_cast<int>(reinterpret_cast<char *>(pte) -
							    reinterpret_cast<char *>(first_pte)));
			pte = nullptr;
		}

		if (!sg_res && nr_pages)
			sg = sg_next(sg);
	}
	return 0;
}

namespace {

/* ---- invalidation of a domain's ranges ---- */

struct dmar_domain *get_iommu_domain(struct intel_iommu *iommu, u16 did)
{
	struct dmar_domain **domains = iommu->domains[(did >> 8) & 0xff];
	if (!domains)
		return nullptr;
	return domains[did & 0xff];
}

void iommu_flush_dev_iotlb(struct dmar_domain *domain, u64 addr, unsigned int mask)
{
	// The flag spares the lock and the list walk for domains without any device that caches
	// translations itself. domain_update_iotlb() must therefore run whenever a device's ATS state
	// changes.
	if (!domain->has_iotlb_device)
		return;

	unsigned long flags;
	spin_lock_irqsave(&device_domain_lock, flags);
	struct device_domain_info *info;
	list_for_each_entry (info, &domain->devices, link) {
		if (!info->ats_enabled)
			continue;
		// The requester id puts the bus in the high byte and devfn in the low one: bus 3, devfn
		// 0x10 is 0x0310.
		const u16 sid = static_cast<u16>(info->bus << 8 | info->devfn);
		qi_flush_dev_iotlb(info->iommu, sid, info->ats_qdep, addr, mask);
	}
	spin_unlock_irqrestore(&device_domain_lock, flags);
}

} // namespace

// Invalidates a range of the domain on one unit, then in the translation caches of its devices. A
// non-zero ih says that only leaf entries changed, so cached upper levels may stay; it must be 0
// when tables are about to be freed. A non-zero map says that the range was only just mapped.
void iommu_flush_iotlb_psi(struct intel_iommu *iommu, struct dmar_domain *domain, unsigned long pfn,
			   unsigned int pages, int ih, int map)
{
	BUG_ON(pages == 0);
	unsigned int mask = ilog2(__roundup_pow_of_two(pages));
	/*
	 * The units ignore the address bits below the mask: a range that is
	 * not aligned to its size takes the smallest aligned block holding
	 * all of it, or its last pages would stay cached.
	 */
	const unsigned long last_pfn = pfn + pages - 1;
	// Frames 0x103-0x104 are two pages, so mask starts at 1, but 0x81 and 0x82 are different
	// blocks. Masks 1 and 2 fail, 3 puts both in block 0x20, and eight pages from frame 0x100 are
	// invalidated.
	while (mask < MAX_AGAW_PFN_WIDTH && (pfn >> mask) != (last_pfn >> mask))
		mask++;
	const u64 addr = (static_cast<u64>(pfn) & ~((1ULL << mask) - 1)) << VTD_PAGE_SHIFT;
	const u16 did = domain->iommu_did[iommu->seq_id];

	const u64 hint = ih ? (1ULL << 6) : 0;

	// A unit without page-selective invalidation, or with a limit below this mask, gets its
	// entries for the whole domain id dropped instead. That costs more later misses but covers the
	// range as well.
	if (!cap_pgsel_inv(iommu->cap) || mask > cap_max_amask_val(iommu->cap))
		iommu->flush.flush_iotlb(iommu, did, 0, 0, DMA_TLB_DSI_FLUSH);
	else
		iommu->flush.flush_iotlb(iommu, did, addr | hint, mask, DMA_TLB_PSI_FLUSH);

	/* Caching mode: a new mapping needs no device-IOTLB flush (nothing was cached). */
	if (!cap_caching_mode(iommu->cap) || !map) {
		// The domain is looked up again by id, so the device flush goes to whoever holds the id on
		// this unit at the moment, and is left out if nobody does.
		struct dmar_domain *owner = get_iommu_domain(iommu, did);
		if (owner)
			iommu_flush_dev_iotlb(owner, addr, mask);
	}
}

namespace {

/* ---- domain ids and root/context tables ---- */

void set_iommu_domain(struct intel_iommu *iommu, u16 did, struct dmar_domain *domain)
{
	const int idx = did >> 8;
	if (!iommu->domains[idx]) {
		iommu->domains[idx] = static_cast<struct dmar_domain **>(
			kzalloc(256 * sizeof(struct dmar_domain *), GFP_ATOMIC));
		if (!iommu->domains[idx])
			return;
	}
	iommu->domains[idx][did & 0xff] = domain;
}

int iommu_init_domains(struct intel_iommu *iommu)
{
	const unsigned long ndomains = cap_ndoms(iommu->cap);
	pr_debug("%s: Number of Domains supported <%ld>\n", iommu->name, ndomains);
	spin_lock_init(&iommu->lock);

	// One bit for each domain id the unit supports. A non-null bitmap also marks the unit as set
	// up: teardown and the sysfs count check it before they touch anything else.
	iommu->domain_ids = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(ndomains), sizeof(long), GFP_KERNEL));
	if (!iommu->domain_ids) {
		pr_err("%s: Allocating domain id array failed\n", iommu->name);
		return -ENOMEM;
	}

	const size_t size = ((ndomains >> 8) + 1) * sizeof(struct dmar_domain **);
	iommu->domains = static_cast<struct dmar_domain ***>(kzalloc(size, GFP_KERNEL));
	if (iommu->domains)
		iommu->domains[0] = static_cast<struct dmar_domain **>(kzalloc(256 * sizeof(struct dmar_domain *), GFP_KERNEL));
	if (!iommu->domains || !iommu->domains[0]) {
		pr_err("%s: Allocating domain array failed\n", iommu->name);
		kfree(iommu->domain_ids);
		kfree(iommu->domains);
		iommu->domain_ids = nullptr;
		iommu->domains = nullptr;
		return -ENOMEM;
	}

	/* Id 0 tags not-present translations in caching mode, and means "none" to us. */
	set_bit(0, iommu->domain_ids);
	return 0;
}

// The table starts out empty, so no device can be translated yet. It is only stored here; the unit
// learns of it later through iommu_set_root_entry().
int iommu_alloc_root_entry(struct intel_iommu *iommu)
{
	auto *root = static_cast<struct root_entry *>(alloc_pgtable_page(iommu->node));
	if (!root) {
		pr_err("Allocating root entry for %s failed\n", iommu->name);
		return -ENOMEM;
	}
	__iommu_flush_cache(iommu, root, ROOT_ENTRY_NR * sizeof(struct root_entry));

	unsigned long flags;
	spin_lock_irqsave(&iommu->lock, flags);
	iommu->root_entry = root;
	spin_unlock_irqrestore(&iommu->lock, flags);
	return 0;
}

// Returns the context entry of a device, and with alloc set creates the table for its bus when
// missing. Null means no table or no memory. The callers hold the unit's lock, which keeps two of
// them from installing a table in the same root entry.
struct context_entry *iommu_context_addr(struct intel_iommu *iommu, u8 bus, u8 devfn, int alloc)
{
	struct root_entry *root = &iommu->root_entry[bus];
	u64 *entry = &root->lo;
	// Extended entries are twice as large, so a bus needs two tables: lo serves devfn 0-0x7f and
	// hi the rest. Devfn 0x85 becomes 5 in the upper table and lands at index 10. The largest
	// index is 0xfe, so the u8 does not overflow.
	if (ecs_enabled(iommu)) {
		if (devfn >= 0x80) {
			devfn -= 0x80;
			entry = &root->hi;
		}
		devfn *= 2;
	}

	struct context_entry *context;
	if (*entry & 1) {
		context = static_cast<struct context_entry *>(phys_to_virt_table(*entry & VTD_PAGE_MASK));
	} else {
		if (!alloc)
			return nullptr;
		context = static_cast<struct context_entry *>(alloc_pgtable_page(iommu->node));
		if (!context)
			return nullptr;
		// The table is written back before the root entry that makes it reachable, in the same
		// order as for page tables.
		__iommu_flush_cache(iommu, context, VTD_PAGE_SIZE);
		*entry = __pa(context) | 1;
		__iommu_flush_cache(iommu, entry, sizeof(*entry));
	}
	return &context[devfn];
}

inline bool context_copied(struct context_entry *context)
{
	return (context->hi & (1ULL << 3)) != 0;
}

// Software's own mark on an entry taken over from a crashed kernel. Attaching a device clears both
// words, so the mark disappears with the first real mapping.
inline void context_set_copied(struct context_entry *context)
{
	context->hi |= 1ULL << 3;
}

inline bool context_pasid_enabled(struct context_entry *context)
{
	return (context->lo & (1ULL << 11)) != 0;
}

inline void context_clear_pasid_enable(struct context_entry *context)
{
	context->lo &= ~(1ULL << 11);
}

// A copied entry is translated by the hardware but reads as not present here, so that the first
// attach writes over it. Copying clears PASID enable, hence an entry with PASID enabled is one
// this kernel set up.
inline bool context_present(struct context_entry *context)
{
	return (context->lo & 1) && (context_pasid_enabled(context) || !context_copied(context));
}

inline int context_domain_id(struct context_entry *c)
{
	return (c->hi >> 8) & 0xffff;
}

} // namespace

extern "C" {

/* Whether the context entry of (bus, devfn) on the unit is present. */
bool device_context_mapped(struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu->lock, flags);
	struct context_entry *context = iommu_context_addr(iommu, bus, devfn, 0);
	const bool ret = context && context_present(context);
	spin_unlock_irqrestore(&iommu->lock, flags);
	return ret;
}

} // extern "C"

namespace {

void free_context_table(struct intel_iommu *iommu)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu->lock, flags);
	if (!iommu->root_entry)
		goto out;
	for (int i = 0; i < static_cast<int>(ROOT_ENTRY_NR); i++) {
		// Asking for devfn 0 yields the first entry, whose address is the address of the table
		// page itself, so it can be freed directly. In extended mode devfn 0x80 does the same for
		// the upper table.
		struct context_entry *context = iommu_context_addr(iommu, static_cast<u8>(i), 0, 0);
		if (context)
			free_pgtable_page(context);
		if (!ecs_enabled(iommu))
			continue;
		context = iommu_context_addr(iommu, static_cast<u8>(i), 0x80, 0);
		if (context)
			free_pgtable_page(context);
	}
	free_pgtable_page(iommu->root_entry);
	iommu->root_entry = nullptr;
out:
	spin_unlock_irqrestore(&iommu->lock, flags);
}

// Gives the device's record only when it can use ATS and has a struct device behind it. A record
// made for a mere DMA alias has none, so aliases are never set up for device-side caching.
// device_domain_lock must be held.
struct device_domain_info *iommu_support_dev_iotlb(struct dmar_domain *domain, struct intel_iommu *iommu,
						   u8 bus, u8 devfn)
{
	struct device_domain_info *info;
	list_for_each_entry (info, &domain->devices, link)
		if (info->iommu == iommu && info->bus == bus && info->devfn == devfn)
			return (info->ats_supported && info->dev) ? info : nullptr;
	return nullptr;
}

void iommu_enable_dev_iotlb(struct device_domain_info *info);

// Points the unit's context entry for one requester id at the domain. The domain must already hold
// an id on the unit, so dmar_insert_one_dev_info() attaches first and maps afterwards. An entry
// that is already present is left alone and reported as success.
int domain_context_mapping_one(struct dmar_domain *domain, struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	const u16 did = domain->iommu_did[iommu->seq_id];
	int translation = CONTEXT_TT_MULTI_LEVEL;
	struct device_domain_info *info = nullptr;

	WARN_ON(did == 0);
	pr_debug("Set context mapping for %02x:%02x.%d\n", bus, PCI_SLOT(devfn), PCI_FUNC(devfn));

	unsigned long flags;
	// device_domain_lock is the outer lock because the domain's device list is read and ATS state
	// is changed below. Other paths that need both locks take them in this order too.
	spin_lock_irqsave(&device_domain_lock, flags);
	spin_lock(&iommu->lock);

	int ret = -ENOMEM;
	struct context_entry *context = iommu_context_addr(iommu, bus, devfn, 1);
	if (!context)
		goto out_unlock;

	ret = 0;
	if (context_present(context))
		goto out_unlock;

	if (context_copied(context)) {
		/* The hardware may still hold the old kernel's translation. */
		const u16 did_old = static_cast<u16>(context_domain_id(context));
		// An id read from old tables may lie outside what the unit supports, and is then not used
		// for a flush. Otherwise both the cached context and the translations under the old id go
		// before the new entry is written.
		if (did_old < cap_ndoms(iommu->cap)) {
			iommu->flush.flush_context(iommu, did_old, static_cast<u16>(bus << 8 | devfn), 0,
						   DMA_CCMD_DEVICE_INVL);
			iommu->flush.flush_iotlb(iommu, did_old, 0, 0, DMA_TLB_DSI_FLUSH);
		}
	}

	context->lo = 0;
	context->hi = 0;
	context->hi |= (static_cast<u64>(did) & 0xffff) << 8;

	if (hw_pass_through && domain == si_domain) {
		/* Pass-through: the unit does not walk any table for this device. */
		translation = CONTEXT_TT_PASS_THROUGH;
		context->hi |= static_cast<u64>(iommu->msagaw) & 7;
	} else {
		struct dma_pte *pgd = domain->pgd;
		/*
		 * A unit with fewer levels starts its walk lower in the domain's
		 * table; one with more walks the domain's own levels, when it can.
		 */
		int agaw = domain->agaw;
		// For a 4-level domain on a 3-level unit the walk takes the first entry of the top table
		// as the new starting table. That is right only for addresses the smaller unit can reach.
		// An absent first entry leaves nothing to point at, so the mapping fails.
		for (; agaw > iommu->agaw; agaw--) {
			ret = -ENOMEM;
			pgd = static_cast<struct dma_pte *>(phys_to_virt_table(dma_pte_addr(pgd)));
			if (!dma_pte_present(pgd))
				goto out_unlock;
		}
		const unsigned long sagaw = cap_sagaw(iommu->cap);
		ret = -EINVAL;
		if (!test_bit(agaw, &sagaw))
			goto out_unlock;

		info = iommu_support_dev_iotlb(domain, iommu, bus, devfn);
		translation = (info && iommu->qi) ? CONTEXT_TT_DEV_IOTLB : CONTEXT_TT_MULTI_LEVEL;

		context->lo |= __pa(pgd) & VTD_PAGE_MASK;
		context->hi |= static_cast<u64>(agaw) & 7;
	}

	context->lo |= static_cast<u64>(translation & 3) << 2;
	context->lo &= ~(1ULL << 1); /* faults are reported */
	// The present bit goes in after the other fields of the entry have been filled.
	context->lo |= 1;
	domain_flush_cache(domain, context, sizeof(*context));

	// In caching mode the hardware may remember that the entry was absent, under domain id 0, so
	// that memory of it must be dropped. Other units do not cache absent entries and only need
	// their write buffer drained.
	if (cap_caching_mode(iommu->cap)) {
		iommu->flush.flush_context(iommu, 0, static_cast<u16>(bus << 8 | devfn), 0, DMA_CCMD_DEVICE_INVL);
		iommu->flush.flush_iotlb(iommu, did, 0, 0, DMA_TLB_DSI_FLUSH);
	} else {
		iommu_flush_write_buffer(iommu);
	}
	// Device-side caching is switched on last, when the entry that permits it is in place. info
	// stays null for pass-through and for aliases, and the call then does nothing.
	iommu_enable_dev_iotlb(info);
	ret = 0;

out_unlock:
	spin_unlock(&iommu->lock);
	spin_unlock_irqrestore(&device_domain_lock, flags);
	return ret;
}

struct domain_context_mapping_data {
	struct dmar_domain *domain;
	struct intel_iommu *iommu;
};

int domain_context_mapping_cb(struct pci_dev *, u16 alias, void *opaque)
{
	auto *data = static_cast<struct domain_context_mapping_data *>(opaque);
	return domain_context_mapping_one(data->domain, data->iommu, PCI_BUS_NUM(alias), alias & 0xff);
}

// A PCI device may appear on the bus under further requester ids, for example behind a bridge.
// Each of them needs its own context entry, or DMA under that id would fault. The walk stops at
// the first failure and returns it.
int domain_context_mapping(struct dmar_domain *domain, struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;

	if (!dev_is_pci(dev))
		return domain_context_mapping_one(domain, iommu, bus, devfn);

	struct domain_context_mapping_data data = { domain, iommu };
	return pci_for_each_dma_alias(to_pci_dev(dev), domain_context_mapping_cb, &data);
}

int domain_context_mapped_cb(struct pci_dev *, u16 alias, void *opaque)
{
	auto *iommu = static_cast<struct intel_iommu *>(opaque);
	// The result is inverted on purpose: the walk stops at the first non-zero value, so an
	// unmapped alias ends it and domain_context_mapped() is true only if each alias is mapped.
	return !device_context_mapped(iommu, PCI_BUS_NUM(alias), alias & 0xff);
}

bool domain_context_mapped(struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return true; /* reported as mapped: there is nothing to map */
	if (!dev_is_pci(dev))
		return device_context_mapped(iommu, bus, devfn);
	return !pci_for_each_dma_alias(to_pci_dev(dev), domain_context_mapped_cb, iommu);
}

// The entry is cleared and written back first, then the caches are invalidated globally. In the
// other order the unit could load the old entry again between the two steps. The flush runs after
// the unit's lock has been dropped.
void domain_context_clear_one(struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu->lock, flags);
	struct context_entry *context = iommu_context_addr(iommu, bus, devfn, 0);
	if (context) {
		context->lo = 0;
		context->hi = 0;
		__iommu_flush_cache(iommu, context, sizeof(*context));
	}
	spin_unlock_irqrestore(&iommu->lock, flags);
	iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
	iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
}

int domain_context_clear_one_cb(struct pci_dev *, u16 alias, void *opaque)
{
	domain_context_clear_one(static_cast<struct intel_iommu *>(opaque), PCI_BUS_NUM(alias), alias & 0xff);
	return 0;
}

void domain_context_clear(struct intel_iommu *iommu, struct device *dev)
{
	if (!iommu || !dev || !dev_is_pci(dev))
		return;
	pci_for_each_dma_alias(to_pci_dev(dev), domain_context_clear_one_cb, iommu);
}

// Recomputes the flag from the device list, because one device losing ATS does not mean that the
// others have. device_domain_lock must be held.
void domain_update_iotlb(struct dmar_domain *domain)
{
	bool has_iotlb_device = false;
	struct device_domain_info *info;
	list_for_each_entry (info, &domain->devices, link) {
		if (info->dev && dev_is_pci(info->dev) && info->ats_enabled) {
			has_iotlb_device = true;
			break;
		}
	}
	domain->has_iotlb_device = has_iotlb_device;
}

/* Attach the domain to a unit: its id there, on the first device behind it. */
int domain_attach_iommu(struct dmar_domain *domain, struct intel_iommu *iommu)
{
	// iommu_refcnt counts the device records on one unit and iommu_count those on the units
	// together. An id is taken from the unit only for the first record; later ones share it.
	domain->iommu_refcnt[iommu->seq_id] += 1;
	domain->iommu_count += 1;
	if (domain->iommu_refcnt[iommu->seq_id] == 1) {
		const unsigned long ndomains = cap_ndoms(iommu->cap);
		const unsigned long num = find_first_zero_bit(iommu->domain_ids, ndomains);
		// Both counters are put back when the ids have run out, so that the failed attach leaves
		// no trace. The caller then sees an error and drops its record.
		if (num >= ndomains) {
			pr_err("%s: No free domain ids\n", iommu->name);
			domain->iommu_refcnt[iommu->seq_id] -= 1;
			domain->iommu_count -= 1;
			return -ENOSPC;
		}
		set_bit(num, iommu->domain_ids);
		set_iommu_domain(iommu, static_cast<u16>(num), domain);
		domain->iommu_did[iommu->seq_id] = static_cast<u16>(num);
		domain->nid = iommu->node;
		domain_update_iommu_cap(domain);
	}
	return 0;
}

// Undoes domain_attach_iommu(). The last record on the unit gives the domain id back, after which
// another domain may get it, so context entries using the id must have been cleared and
// invalidated before. Returns how many records are left in total.
int domain_detach_iommu(struct dmar_domain *domain, struct intel_iommu *iommu)
{
	domain->iommu_refcnt[iommu->seq_id] -= 1;
	const int count = --domain->iommu_count;
	if (domain->iommu_refcnt[iommu->seq_id] == 0) {
		const u16 num = domain->iommu_did[iommu->seq_id];
		clear_bit(num, iommu->domain_ids);
		set_iommu_domain(iommu, num, nullptr);
		domain_update_iommu_cap(domain);
		domain->iommu_did[iommu->seq_id] = 0;
	}
	return count;
}

void free_devinfo_mem(struct device_domain_info *info)
{
	kmem_cache_free(iommu_devinfo_cache, info);
}

/*
 * A device's own translation features, with device_domain_lock held: PASID
 * first (enabling it after ATS is undefined), then page requests, then ATS.
 */
void iommu_enable_dev_iotlb(struct device_domain_info *info)
{
	if (!info || !info->dev || !dev_is_pci(info->dev))
		return;
	struct pci_dev *pdev = to_pci_dev(info->dev);

	// Bit 0 only marks that the capability was found, so that a device with no optional features
	// still counts as supported. It is masked off before the feature bits are passed on.
	if (info->pasid_supported && !pci_enable_pasid(pdev, info->pasid_supported & ~1))
		info->pasid_enabled = 1;
	if (info->pri_supported && !pci_reset_pri(pdev) && !pci_enable_pri(pdev, 32))
		info->pri_enabled = 1;
	if (info->ats_supported && !pci_enable_ats(pdev, VTD_PAGE_SHIFT)) {
		info->ats_enabled = 1;
		// The domain's flag has to follow, or iommu_flush_dev_iotlb() would skip the device
		// although it now caches translations.
		domain_update_iotlb(info->domain);
		info->ats_qdep = static_cast<u8>(pci_ats_queue_depth(pdev));
	}
}

/* The way back, in the opposite order. */
void iommu_disable_dev_iotlb(struct device_domain_info *info)
{
	if (!info || !info->dev || !dev_is_pci(info->dev))
		return;
	struct pci_dev *pdev = to_pci_dev(info->dev);

	if (info->ats_enabled) {
		pci_disable_ats(pdev);
		info->ats_enabled = 0;
		domain_update_iotlb(info->domain);
	}
	if (info->pri_enabled) {
		pci_disable_pri(pdev);
		info->pri_enabled = 0;
	}
	if (info->pasid_enabled) {
		pci_disable_pasid(pdev);
		info->pasid_enabled = 0;
	}
}

/* Called with device_domain_lock held. */
void __dmar_remove_one_dev_info(struct device_domain_info *info)
{
	if (WARN_ON(!info))
		return;

	struct intel_iommu *iommu = info->iommu;
	if (info->dev) {
		iommu_disable_dev_iotlb(info);
		domain_context_clear(iommu, info->dev);
	}

	list_del(&info->link);
	list_del(&info->global);
	if (info->dev)
		info->dev->archdata.iommu = nullptr;

	unsigned long flags;
	// The id bitmap and the domain array belong to the unit, so its lock is needed in addition to
	// the device lock already held.
	spin_lock_irqsave(&iommu->lock, flags);
	domain_detach_iommu(info->domain, iommu);
	spin_unlock_irqrestore(&iommu->lock, flags);

	free_devinfo_mem(info);
}

void dmar_remove_one_dev_info(struct dmar_domain *, struct device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&device_domain_lock, flags);
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	__dmar_remove_one_dev_info(info);
	spin_unlock_irqrestore(&device_domain_lock, flags);
}

struct device_domain_info *dmar_search_domain_by_dev_info(int segment, int bus, int devfn)
{
	struct device_domain_info *info;
	list_for_each_entry (info, &device_domain_list, global)
		if (info->iommu->segment == segment && info->bus == bus && info->devfn == devfn)
			return info;
	return nullptr;
}

// Null both for a device that was never attached and for one that carries the dummy marker, which
// stands for a device left untranslated on purpose. The marker is not a real record and must not
// be followed.
struct dmar_domain *find_domain(struct device *dev)
{
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	if (info && info != DUMMY_DEVICE_DOMAIN_INFO)
		return info->domain;
	return nullptr;
}

} // namespace

// Records that a device, or with dev null a bare alias, belongs to the domain. Returns the given
// domain on success, another domain if the device or its requester id already has one, and null on
// failure. Callers must compare the result, since a non-null value alone does not mean that their
// domain was used.
struct dmar_domain *dmar_insert_one_dev_info(struct intel_iommu *iommu, int bus, int devfn,
					     struct device *dev, struct dmar_domain *domain)
{
	// Allocated and filled before the lock is taken, then thrown away if someone else turns out to
	// have attached the device first.
	auto *info = static_cast<struct device_domain_info *>(kmem_cache_zalloc(iommu_devinfo_cache, GFP_ATOMIC));
	if (!info)
		return nullptr;

	info->bus = static_cast<u8>(bus);
	info->devfn = static_cast<u8>(devfn);
	info->dev = dev;
	info->domain = domain;
	info->iommu = iommu;

	if (dev && dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		if (ecap_dev_iotlb_support(iommu->ecap) && pci_find_ext_capability(pdev, 0x0f) &&
		    dmar_find_matched_atsr_unit(pdev))
			info->ats_supported = 1;
		if (ecs_enabled(iommu)) {
			if (pasid_enabled(iommu)) {
				const int features = pci_pasid_features(pdev);
				if (features >= 0)
					info->pasid_supported = static_cast<u8>(features | 1);
			}
			if (info->ats_supported && ecap_prs(iommu->ecap) &&
			    pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI))
				info->pri_supported = 1;
		}
	}

	unsigned long flags;
	spin_lock_irqsave(&device_domain_lock, flags);
	struct dmar_domain *found = nullptr;
	if (dev)
		found = find_domain(dev);
	if (!found) {
		// The requester id may already be known as the alias of another device. That record is
		// then adopted for this device, so both use one domain.
		struct device_domain_info *info2 = dmar_search_domain_by_dev_info(iommu->segment, bus, devfn);
		if (info2) {
			found = info2->domain;
			info2->dev = dev;
			if (dev)
				dev->archdata.iommu = info2;
		}
	}
	if (found) {
		spin_unlock_irqrestore(&device_domain_lock, flags);
		free_devinfo_mem(info);
		return found;
	}

	spin_lock(&iommu->lock);
	const int ret = domain_attach_iommu(domain, iommu);
	spin_unlock(&iommu->lock);
	if (ret) {
		spin_unlock_irqrestore(&device_domain_lock, flags);
		free_devinfo_mem(info);
		return nullptr;
	}

	list_add(&info->link, &domain->devices);
	list_add(&info->global, &device_domain_list);
	if (dev)
		dev->archdata.iommu = info;
	spin_unlock_irqrestore(&device_domain_lock, flags);

	// The context entries are written with the lock released, since domain_context_mapping() takes
	// it itself. If that fails the record is removed again, which also drops the reference on the
	// unit.
	if (dev && domain_context_mapping(domain, dev)) {
		pr_err("Domain context map for %s failed\n", dev_name(dev));
		dmar_remove_one_dev_info(domain, dev);
		return nullptr;
	}
	return domain;
}

namespace {

int domain_add_dev_info(struct dmar_domain *domain, struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;
	struct dmar_domain *ndomain = dmar_insert_one_dev_info(iommu, bus, devfn, dev, domain);
	// A different domain means that the device was already taken, which is reported as -EBUSY. A
	// null result from a failed insertion ends in the same error.
	if (ndomain != domain)
		return -EBUSY;
	return 0;
}

void flush_unmaps_timeout(unsigned long cpuid);

// Disposes of a domain, also one whose set-up failed half-way. Devices leave first so that no unit
// walks the table any more, then the address allocator goes, then the tables. It takes
// device_domain_lock, so it must be called without it.
void domain_exit(struct dmar_domain *domain)
{
	if (!domain)
		return;

	/* Queued unmaps may still name this domain. */
	if (!intel_iommu_strict) {
		// Queue entries hold a pointer to the domain, its address range and its table pages.
		// Draining them now keeps a later timer from using freed memory.
		int cpu;
		for_each_possible_cpu (cpu)
			flush_unmaps_timeout(static_cast<unsigned long>(cpu));
	}

	rcu_read_lock();
	{
		unsigned long flags;
		spin_lock_irqsave(&device_domain_lock, flags);
		struct device_domain_info *info, *tmp;
		list_for_each_entry_safe (info, tmp, &domain->devices, link)
			__dmar_remove_one_dev_info(info);
		spin_unlock_irqrestore(&device_domain_lock, flags);
	}
	rcu_read_unlock();

	put_iova_domain(&domain->iovad);

	if (domain->pgd) {
		struct page *freelist = domain_unmap(domain, 0, DOMAIN_MAX_PFN_FOR(domain));
		dma_free_pagelist(freelist);
	}
	free_domain_mem(domain);
}

// Set-up for domains that are not tied to a unit from the start: the identity domain and those of
// the IOMMU API. With no unit known, no capability is assumed and the tables are written back
// until domain_update_iommu_cap() says otherwise.
int md_domain_init(struct dmar_domain *domain, int guest_width)
{
	// The allocator is prepared before any step that can fail, because domain_exit() releases it
	// in each case.
	init_iova_domain(&domain->iovad, VTD_PAGE_SIZE, IOVA_START_PFN, DMA_32BIT_PFN);
	copy_reserved_iova(&reserved_iova_list, &domain->iovad);

	domain->gaw = guest_width;
	const int adjust_width = guestwidth_to_adjustwidth(guest_width);
	domain->agaw = width_to_agaw(adjust_width);
	domain->iommu_coherency = 0;
	domain->iommu_snooping = 0;
	domain->iommu_superpage = 0;
	domain->max_addr = 0;

	domain->pgd = static_cast<struct dma_pte *>(alloc_pgtable_page(domain->nid));
	if (!domain->pgd)
		return -ENOMEM;
	domain_flush_cache(domain, domain->pgd, PAGE_SIZE);
	return 0;
}

// Set-up for a DMA-API domain on a known unit: the width is cut to what the unit can address and
// the depth is one that it can walk.
int domain_init(struct dmar_domain *domain, struct intel_iommu *iommu, int guest_width)
{
	init_iova_domain(&domain->iovad, VTD_PAGE_SIZE, IOVA_START_PFN, DMA_32BIT_PFN);
	copy_reserved_iova(&reserved_iova_list, &domain->iovad);

	if (guest_width > static_cast<int>(cap_mgaw(iommu->cap)))
		guest_width = static_cast<int>(cap_mgaw(iommu->cap));
	domain->gaw = guest_width;
	const int adjust_width = guestwidth_to_adjustwidth(guest_width);
	int agaw = width_to_agaw(adjust_width);
	const unsigned long sagaw = cap_sagaw(iommu->cap);
	if (!test_bit(agaw, &sagaw)) {
		pr_debug("Hardware doesn't support agaw %d\n", agaw);
		// The exact depth is not offered, so the next deeper one is taken: agaw 1 on a unit with
		// only bit 2 set becomes 2, a 4-level table. A deeper table covers the width; a shallower
		// one would not.
		agaw = static_cast<int>(find_next_bit(&sagaw, 5, agaw));
		if (agaw >= 5)
			return -ENODEV;
	}
	domain->agaw = agaw;

	domain->iommu_coherency = ecap_coherent(iommu->ecap) ? 1 : 0;
	domain->iommu_snooping = ecap_sc_support(iommu->ecap) ? 1 : 0;
	if (intel_iommu_superpage) {
		const unsigned long sp = cap_super_page_val(iommu->cap);
		domain->iommu_superpage = sp ? static_cast<int>(__fls(sp)) + 1 : 0;
	} else {
		domain->iommu_superpage = 0;
	}
	domain->nid = iommu->node;

	domain->pgd = static_cast<struct dma_pte *>(alloc_pgtable_page(domain->nid));
	if (!domain->pgd)
		return -ENOMEM;
	__iommu_flush_cache(iommu, domain->pgd, PAGE_SIZE);
	return 0;
}

/* ---- identity mapping and reserved regions ---- */

int iommu_domain_identity_map(struct dmar_domain *domain, unsigned long long start, unsigned long long end)
{
	const unsigned long first_vpfn = start >> VTD_PAGE_SHIFT;
	const unsigned long last_vpfn = end >> VTD_PAGE_SHIFT;

	if (!reserve_iova(&domain->iovad, first_vpfn, last_vpfn)) {
		pr_err("Reserving iova failed\n");
		return -ENOMEM;
	}
	pr_debug("Mapping reserved region %llx-%llx\n", start, end);
	/* The region may overlap memory that is already mapped. */
	dma_pte_clear_range(domain, first_vpfn, last_vpfn);
	return __domain_mapping(domain, first_vpfn, nullptr, first_vpfn, last_vpfn - first_vpfn + 1,
				DMA_PTE_READ | DMA_PTE_WRITE);
}

int domain_prepare_identity_map(struct device *dev, struct dmar_domain *domain, unsigned long long start,
				unsigned long long end)
{
	/* Pass-through already reaches everything. */
	if (domain == si_domain && hw_pass_through) {
		pr_warn("Ignoring identity map for HW passthrough device %s [0x%Lx - 0x%Lx]\n", dev_name(dev), start,
			end);
		return 0;
	}
	pr_info("Setting identity map for device %s [0x%Lx - 0x%Lx]\n", dev_name(dev), start, end);

	if (end < start) {
		WARN(1, "Your BIOS is broken; RMRR ends before it starts!\nBIOS vendor: %s; Ver: %s; Product Version: %s\n",
		     "", "", "");
		return -EIO;
	}
	if (end >> agaw_to_width(domain->agaw)) {
		WARN(1, "Your BIOS is broken; RMRR exceeds permitted address width (%d bits)\nBIOS vendor: %s; Ver: %s; Product Version: %s\n",
		     agaw_to_width(domain->agaw), "", "", "");
		return -EIO;
	}
	return iommu_domain_identity_map(domain, start, end);
}

// Decides whether a device should see memory untranslated. Explicit exceptions for reserved
// regions come first, then the audio and graphics cases, and the general rule applies only when
// IDENTMAP_ALL is set.
int iommu_should_identity_map(struct device *dev, int startup)
{
	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);

		if (device_is_rmrr_locked(dev))
			return 0;
		if ((iommu_identity_mapping & IDENTMAP_AZALIA) && pdev->vendor == 0x8086 && pdev->device == 0x3a3e)
			return 1;
		if ((iommu_identity_mapping & IDENTMAP_GFX) && (pdev->class_ >> 16) == 0x03)
			return 1;
		if (!(iommu_identity_mapping & IDENTMAP_ALL))
			return 0;

		/* Devices that may share a requester id with their siblings stay translated. */
		if (!pci_is_pcie(pdev)) {
			if (!pci_is_root_bus(pdev->bus))
				return 0;
			if ((pdev->class_ >> 8) == 0x0604)
				return 0;
		} else if (pci_pcie_type(pdev) == 0x7 /* PCIe-to-PCI bridge */) {
			return 0;
		}
	} else {
		if (device_has_rmrr(dev))
			return 0;
	}

	/* At start-up the masks are not set yet; later a device must reach all memory. */
	if (!startup) {
		u64 dma_mask = *dev->dma_mask;
		if (dev->coherent_dma_mask && dev->coherent_dma_mask < dma_mask)
			dma_mask = dev->coherent_dma_mask;
		// A device that can address 32 bits on a machine with memory above 4 GiB fails this test
		// and has to be translated.
		return dma_mask >= dma_get_required_mask(dev);
	}
	return 1;
}

// Creates the identity domain. With hardware pass-through its table stays empty because it is not
// walked; otherwise the memory of each online node is mapped now, and the memory notifier keeps
// that up to date later.
int __init si_domain_init(int hw)
{
	si_domain = alloc_domain(DOMAIN_FLAG_STATIC_IDENTITY);
	if (!si_domain)
		return -EFAULT;
	if (md_domain_init(si_domain, DEFAULT_DOMAIN_ADDRESS_WIDTH)) {
		domain_exit(si_domain);
		si_domain = nullptr;
		return -EFAULT;
	}
	pr_debug("Identity mapping domain allocated\n");

	if (hw)
		return 0;

	/* Software identity: every byte of memory at its own address. */
	int nid;
	for_each_online_node (nid) {
		unsigned long start_pfn, end_pfn;
		int i;
		for_each_mem_pfn_range (i, nid, &start_pfn, &end_pfn, nullptr) {
			// end_pfn is the first frame after the block, so one byte is taken off its address to
			// give the inclusive end.
			const int ret = iommu_domain_identity_map(si_domain, PFN_PHYS(start_pfn), PFN_PHYS(end_pfn) - 1);
			if (ret)
				return ret;
		}
	}
	return 0;
}

} // namespace

extern "C" {

/*
 * Memory coming and going while devices sit in the static identity
 * domain: new memory is mapped one to one before it is used, memory that
 * goes away is unmapped and invalidated on every unit.
 */
int intel_iommu_memory_notifier(struct notifier_block *, unsigned long val, void *v)
{
	auto *mhp = static_cast<struct memory_notify *>(v);
	const unsigned long long start = static_cast<unsigned long long>(mhp->start_pfn) << PAGE_SHIFT;
	const unsigned long long end = (static_cast<unsigned long long>(mhp->start_pfn + mhp->nr_pages) << PAGE_SHIFT) - 1;

	switch (val) {
	case MEM_GOING_ONLINE:
		if (iommu_domain_identity_map(si_domain, start, end)) {
			pr_warn("Failed to build identity map for [%llx-%llx]\n", start, end);
			return NOTIFIER_RESULT_BAD;
		}
		break;
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE: {
		const unsigned long start_vpfn = mhp->start_pfn;
		const unsigned long last_vpfn = mhp->start_pfn + mhp->nr_pages - 1;
		unsigned long vpfn = start_vpfn;
		// The range may have been reserved in several pieces, so each pass takes one reservation,
		// cuts out the part inside the range and goes on behind it. Running out of reservations
		// ends the loop without an error, as nothing is mapped there.
		while (vpfn <= last_vpfn) {
			struct iova *iova = find_iova(&si_domain->iovad, vpfn);
			if (!iova) {
				pr_debug("Failed get IOVA for PFN %lx\n", vpfn);
				break;
			}
			iova = split_and_remove_iova(&si_domain->iovad, iova, vpfn, last_vpfn);
			if (!iova) {
				pr_warn("Failed to split IOVA PFN [%lx-%lx]\n", vpfn, last_vpfn);
				return NOTIFIER_RESULT_BAD;
			}
			// The same order as for other unmaps: clear the entries, invalidate on the units, and
			// only then free the table pages.
			struct page *freelist = domain_unmap(si_domain, iova->pfn_lo, iova->pfn_hi);
			rcu_read_lock();
			struct dmar_drhd_unit *drhd;
			struct intel_iommu *iommu;
			for_each_active_iommu (iommu, drhd)
				iommu_flush_iotlb_psi(iommu, si_domain, iova->pfn_lo,
						      static_cast<unsigned int>(iova->pfn_hi - iova->pfn_lo + 1), !freelist, 0);
			rcu_read_unlock();
			dma_free_pagelist(freelist);
			vpfn = iova->pfn_hi + 1;
			free_iova_mem(iova);
		}
		break;
	}
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

} // extern "C"

namespace {

struct notifier_block intel_iommu_memory_nb = {
	.notifier_call = intel_iommu_memory_notifier,
	.next = nullptr,
	.priority = 0,
};

int __init dev_prepare_static_identity_mapping(struct device *dev, int hw)
{
	if (!iommu_should_identity_map(dev, 1))
		return 0;

	int ret = domain_add_dev_info(si_domain, dev);
	if (!ret)
		pr_info("%s identity mapping for device %s\n", hw ? "Hardware" : "Software", dev_name(dev));
	else if (ret == -ENODEV)
		ret = 0; /* no unit translates it */
	return ret;
}

int __init iommu_prepare_static_identity_mapping(int hw)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		const int ret = dev_prepare_static_identity_mapping(&pdev->dev, hw);
		if (ret) {
			pci_dev_put(pdev);
			return ret;
		}
	}
	/* ACPI namespace devices in unit scopes are never filled in this system. */
	return 0;
}

/*
 * Takes the device out of the identity domain, unless a concurrent first
 * mapping did so already (and may have given it a domain of its own since).
 */
bool leave_si_domain(struct device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&device_domain_lock, flags);
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	const bool in_si = info && info != DUMMY_DEVICE_DOMAIN_INFO && info->domain == si_domain;
	if (in_si)
		__dmar_remove_one_dev_info(info);
	spin_unlock_irqrestore(&device_domain_lock, flags);
	return in_si;
}

// Asked at the start of mapping and unmapping; non-zero means that the DMA address is simply the
// physical address. It is more than a test, as it may move the device into or out of the identity
// domain when its DMA mask calls for it.
int iommu_no_mapping(struct device *dev)
{
	if (dev->archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO)
		return 1;
	if (!iommu_identity_mapping)
		return 0;

	struct dmar_domain *found = find_domain(dev);
	if (found && found == si_domain) {
		if (iommu_should_identity_map(dev, 0))
			return 1;
		/* Its mask cannot reach all memory after all: translate it. */
		if (leave_si_domain(dev))
			pr_info("32bit %s uses non-identity mapping\n", dev_name(dev));
		return 0;
	}

	if (iommu_should_identity_map(dev, 0) && domain_add_dev_info(si_domain, dev) == 0) {
		pr_info("64bit %s uses identity mapping\n", dev_name(dev));
		return 1;
	}
	return 0;
}

int get_last_alias(struct pci_dev *, u16 alias, void *opaque)
{
	*static_cast<u16 *>(opaque) = alias;
	return 0;
}

// Finds the domain that a device must share because its last DMA alias already has one, or makes a
// new one. A new domain is not attached to anything yet; set_domain_for_dev() does that and
// settles any race.
struct dmar_domain *find_or_alloc_domain(struct device *dev, int gaw)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return nullptr;

	struct dmar_domain *domain = nullptr;
	u16 dma_alias = 0;
	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		pci_for_each_dma_alias(pdev, get_last_alias, &dma_alias);

		unsigned long flags;
		spin_lock_irqsave(&device_domain_lock, flags);
		struct device_domain_info *info = dmar_search_domain_by_dev_info(
			pci_domain_nr(pdev->bus), PCI_BUS_NUM(dma_alias), dma_alias & 0xff);
		if (info)
			domain = info->domain;
		spin_unlock_irqrestore(&device_domain_lock, flags);
		// Devices that the unit sees under one requester id cannot be told apart, so they have to
		// live in the same domain.
		if (info)
			return domain;
	}

	domain = alloc_domain(0);
	if (!domain)
		return nullptr;
	if (domain_init(domain, iommu, gaw)) {
		domain_exit(domain);
		return nullptr;
	}
	return domain;
}

// Attaches the alias and then the device. The result is the given domain, the domain somebody else
// attached in the meantime, or null. For anything but the given one the caller gives its own
// domain up.
struct dmar_domain *set_domain_for_dev(struct device *dev, struct dmar_domain *domain)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return nullptr;

	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		u16 dma_alias = 0;
		pci_for_each_dma_alias(pdev, get_last_alias, &dma_alias);
		/* The alias is attached first, so that its other devices find the domain. */
		if (dma_alias != ((bus << 8) | devfn)) {
			struct dmar_domain *tmp =
				dmar_insert_one_dev_info(iommu, PCI_BUS_NUM(dma_alias), dma_alias & 0xff, nullptr, domain);
			if (!tmp || tmp != domain)
				return tmp;
		}
	}

	struct dmar_domain *tmp = dmar_insert_one_dev_info(iommu, bus, devfn, dev, domain);
	if (!tmp || tmp != domain)
		return tmp;
	return domain;
}

} // namespace

int iommu_prepare_identity_map(struct device *dev, unsigned long long start, unsigned long long end)
{
	struct dmar_domain *domain = find_domain(dev);
	if (!domain) {
		domain = find_or_alloc_domain(dev, DEFAULT_DOMAIN_ADDRESS_WIDTH);
		if (!domain)
			return -ENOMEM;
		struct dmar_domain *tmp = set_domain_for_dev(dev, domain);
		if (tmp != domain) {
			domain_exit(domain);
			domain = tmp;
		}
		if (!domain)
			return -ENOMEM;
	}

	/*
	 * A bad region is skipped and the domain kept: it may be the identity
	 * domain or one the device, its alias or its siblings already use, and
	 * it holds the device's other regions.
	 */
	return domain_prepare_identity_map(dev, domain, start, end);
}

namespace {

// Returns the device's domain and builds one at its first mapping. It may sleep nowhere and may
// race with another first mapping of the same device; the loser discards its domain and uses the
// winner's.
struct dmar_domain *__get_valid_domain_for_dev(struct device *dev)
{
	struct dmar_domain *domain = find_domain(dev);
	if (domain)
		return domain;

	domain = find_or_alloc_domain(dev, DEFAULT_DOMAIN_ADDRESS_WIDTH);
	if (!domain)
		goto out;

	{
		// The device's reserved regions enter the page table before a unit is pointed at it.
		// Firmware may have such DMA running already, and it would fault in the gap if the device
		// were attached first.
		struct dmar_rmrr_unit *rmrr;
		rcu_read_lock();
		list_for_each_entry (rmrr, &dmar_rmrr_units, list) {
			int i;
			struct device *i_dev;
			for_each_active_dev_scope (rmrr->devices, rmrr->devices_cnt, i, i_dev) {
				if (i_dev != dev)
					continue;
				if (domain_prepare_identity_map(dev, domain, rmrr->base_address, rmrr->end_address))
					dev_err(dev, "Mapping reserved region failed\n");
			}
		}
		rcu_read_unlock();
	}

	{
		struct dmar_domain *tmp = set_domain_for_dev(dev, domain);
		if (!tmp || tmp != domain) {
			domain_exit(domain);
			domain = tmp;
		}
	}
out:
	if (!domain)
		pr_err("Allocating domain for %s failed\n", dev_name(dev));
	return domain;
}

// Reserves a range of device addresses and returns its first frame, or 0 on failure. The count is
// rounded up, so 5 pages take 8. Whoever frees the range must pass the same rounded count.
unsigned long intel_alloc_iova(struct device *dev, struct dmar_domain *domain, unsigned long nrpages,
			       u64 dma_mask)
{
	// The device may be able to address more than the domain's table can map, so the smaller of
	// the two limits counts.
	dma_mask = min_t(u64, DOMAIN_MAX_ADDR(domain->gaw), dma_mask);
	/* The whole size-aligned region is reserved. */
	nrpages = __roundup_pow_of_two(nrpages);

	unsigned long iova_pfn = 0;
	if (!dmar_forcedac && dma_mask > DMA_BIT_MASK(32)) {
		/* Addresses below 4 GiB first, for devices that reach above but work better below. */
		iova_pfn = alloc_iova_fast(&domain->iovad, nrpages, IOVA_PFN(DMA_BIT_MASK(32)));
		if (iova_pfn)
			return iova_pfn;
	}
	iova_pfn = alloc_iova_fast(&domain->iovad, nrpages, IOVA_PFN(dma_mask));
	if (unlikely(!iova_pfn)) {
		pr_err("Allocating %ld-page iova for %s failed", nrpages, dev_name(dev));
		return 0;
	}
	return iova_pfn;
}

// Pages touched by a buffer, including its offset in the first page: 4 bytes at offset 0xffe end
// at 0x1002 and need two pages. Mapping and unmapping both use it, so the DMA address must keep
// the original offset.
inline unsigned long aligned_nrpages(unsigned long host_addr, size_t size)
{
	host_addr &= ~PAGE_MASK;
	return PAGE_ALIGN(host_addr + size) >> PAGE_SHIFT;
}

// Maps one physically contiguous buffer: it gets or makes the domain, reserves addresses, fills
// the page table and makes the change visible to the unit. Returns the DMA address with the offset
// within the page kept, or 0 on failure.
dma_addr_t __intel_map_single(struct device *dev, phys_addr_t paddr, size_t size, int dir, u64 dma_mask)
{
	BUG_ON(dir == DMA_NONE);

	if (iommu_no_mapping(dev))
		return paddr;

	struct dmar_domain *domain = __get_valid_domain_for_dev(dev);
	if (!domain)
		return 0;

	struct intel_iommu *iommu = domain_get_iommu(domain);
	const unsigned long nrpages = aligned_nrpages(paddr, size);
	const unsigned long iova_pfn = intel_alloc_iova(dev, domain, nrpages, dma_mask);
	if (!iova_pfn)
		goto error;

	{
		int prot = 0;
		// A unit that does not support zero-length reads of write-only pages needs read permission
		// as well, even for a buffer the device only writes.
		if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL || !cap_zlr(iommu->cap))
			prot |= DMA_PTE_READ;
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			prot |= DMA_PTE_WRITE;

		const int ret = __domain_mapping(domain, iova_pfn, nullptr, paddr >> VTD_PAGE_SHIFT, nrpages, prot);
		if (ret)
			goto error;
	}

	// In caching mode the unit may have cached these entries as absent and must be told of the
	// change. Otherwise draining its write buffer is enough to let it see the new entries.
	if (cap_caching_mode(iommu->cap))
		iommu_flush_iotlb_psi(iommu, domain, iova_pfn, static_cast<unsigned int>(nrpages), 0, 1);
	else
		iommu_flush_write_buffer(iommu);

	return (static_cast<dma_addr_t>(iova_pfn) << PAGE_SHIFT) + (paddr & ~PAGE_MASK);

error:
	if (iova_pfn)
		free_iova_fast(&domain->iovad, iova_pfn, __roundup_pow_of_two(nrpages));
	pr_err("Device %s request: %zx@%llx dir %d --- failed\n", dev_name(dev), static_cast<size_t>(nrpages),
	       (unsigned long long)paddr, dir);
	return 0;
}

dma_addr_t intel_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			  enum dma_data_direction dir, unsigned long)
{
	return __intel_map_single(dev, page_to_phys(page) + offset, size, dir, *dev->dma_mask);
}

/* ---- deferred flushing ---- */

struct deferred_flush_entry {
	unsigned long iova_pfn;
	unsigned long nrpages;
	struct dmar_domain *domain;
	struct page *freelist;
};

struct deferred_flush_table {
	// Number of filled entries, and so the index of the next free one.
	int next;
	struct deferred_flush_entry entries[HIGH_WATER_MARK];
};

struct deferred_flush_data {
	spinlock_t lock;
	// Non-zero while a timer is pending for this queue, so that only the first unmap of a batch
	// starts one.
	int timer_on;
	struct timer_list timer;
	// Entries queued on this CPU over the units together. Since no single table can hold more than
	// this total, keeping it below HIGH_WATER_MARK before each addition also keeps each table
	// within its array.
	long size;
	struct deferred_flush_table *tables;
};

DEFINE_PER_CPU(struct deferred_flush_data, deferred_flush);

// Drains one CPU's queue, with its lock held by the caller. For each unit the invalidation comes
// first, then the addresses and table pages of the waiting entries are released.
void flush_unmaps(struct deferred_flush_data *flush_data)
{
	flush_data->timer_on = 0;

	for (int i = 0; i < g_num_of_iommus; i++) {
		struct intel_iommu *iommu = g_iommus[i];
		struct deferred_flush_table *flush_table = &flush_data->tables[i];
		if (!iommu || !flush_table->next)
			continue;

		/* One global invalidation covers every queued range of the unit. */
		if (!cap_caching_mode(iommu->cap))
			iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
		for (int j = 0; j < flush_table->next; j++) {
			struct deferred_flush_entry *entry = &flush_table->entries[j];
			const unsigned long iova_pfn = entry->iova_pfn;
			const unsigned long nrpages = entry->nrpages;
			struct dmar_domain *domain = entry->domain;
			struct page *freelist = entry->freelist;

			// Caching-mode units are flushed range by range, and that call reaches the devices'
			// own caches too. For the others the unit was flushed globally above, which leaves
			// only the device caches to deal with.
			if (cap_caching_mode(iommu->cap)) {
				iommu_flush_iotlb_psi(iommu, domain, iova_pfn, static_cast<unsigned int>(nrpages),
						      !freelist, 0);
			} else {
				const unsigned int mask = ilog2(__roundup_pow_of_two(nrpages));
				iommu_flush_dev_iotlb(domain, static_cast<u64>(iova_pfn) << PAGE_SHIFT, mask);
			}
			free_iova_fast(&domain->iovad, iova_pfn, nrpages);
			if (freelist)
				dma_free_pagelist(freelist);
		}
		flush_table->next = 0;
	}
	flush_data->size = 0;
}

// Doubles as the timer's handler and as the way to drain another CPU's queue directly, so the CPU
// is passed as a number.
void flush_unmaps_timeout(unsigned long cpuid)
{
	struct deferred_flush_data *flush_data = per_cpu_ptr(&deferred_flush, static_cast<int>(cpuid));
	// A CPU without tables has no queue, and its lock may never have been initialised. This
	// happens when bring-up fails part-way and domains are then torn down.
	if (!flush_data->tables)
		return;
	unsigned long flags;
	spin_lock_irqsave(&flush_data->lock, flags);
	flush_unmaps(flush_data);
	spin_unlock_irqrestore(&flush_data->lock, flags);
}

void add_unmap(struct dmar_domain *dom, unsigned long iova_pfn, unsigned long nrpages, struct page *freelist)
{
	/*
	 * The queue of the CPU at entry. The lock sleeps when contended (a drain
	 * from another CPU, or the timer thread), so preemption stays on: a task
	 * that moves on before taking it lands on another CPU's queue, which is
	 * harmless.
	 */
	const int cpuid = raw_smp_processor_id();
	struct deferred_flush_data *flush_data = per_cpu_ptr(&deferred_flush, cpuid);

	unsigned long flags;
	spin_lock_irqsave(&flush_data->lock, flags);
	/* At the high-water mark every online CPU's queue is drained first. */
	while (flush_data->size >= HIGH_WATER_MARK) {
		spin_unlock_irqrestore(&flush_data->lock, flags);
		int cpu;
		for_each_online_cpu (cpu)
			flush_unmaps_timeout(static_cast<unsigned long>(cpu));
		spin_lock_irqsave(&flush_data->lock, flags);
	}

	struct intel_iommu *iommu = domain_get_iommu(dom);
	const int iommu_id = iommu->seq_id;
	const int entry_id = flush_data->tables[iommu_id].next;
	flush_data->tables[iommu_id].entries[entry_id] = { iova_pfn, nrpages, dom, freelist };
	flush_data->tables[iommu_id].next++;

	if (!flush_data->timer_on) {
		// An entry waits about 10 ms at the most before the timer asks for a drain, however few
		// unmaps follow it.
		mod_timer(&flush_data->timer, jiffies + msecs_to_jiffies(10));
		flush_data->timer_on = 1;
	}
	flush_data->size++;
	spin_unlock_irqrestore(&flush_data->lock, flags);
}

// Tears a mapping down. The page-table entries are cleared at once, but the addresses and table
// pages are released only after invalidation, either here in strict mode or later from the queue.
// An unmap for a translated device without a domain is a caller's error and stops the kernel.
void intel_unmap(struct device *dev, dma_addr_t dev_addr, size_t size)
{
	if (iommu_no_mapping(dev))
		return;

	struct dmar_domain *domain = find_domain(dev);
	BUG_ON(!domain);
	struct intel_iommu *iommu = domain_get_iommu(domain);

	const unsigned long iova_pfn = IOVA_PFN(dev_addr);
	const unsigned long nrpages = aligned_nrpages(dev_addr, size);
	const unsigned long start_pfn = iova_pfn;
	const unsigned long last_pfn = start_pfn + nrpages - 1;

	pr_debug("Device %s unmapping: pfn %lx-%lx\n", dev_name(dev), start_pfn, last_pfn);

	struct page *freelist = domain_unmap(domain, start_pfn, last_pfn);

	// Invalidate, then free the addresses, then free the tables. An empty free list means that
	// only leaf entries changed, which is passed on as the hint.
	if (intel_iommu_strict) {
		iommu_flush_iotlb_psi(iommu, domain, start_pfn, static_cast<unsigned int>(nrpages), !freelist, 0);
		free_iova_fast(&domain->iovad, iova_pfn, __roundup_pow_of_two(nrpages));
		dma_free_pagelist(freelist);
	} else {
		// The rounded count is queued because the drain frees exactly what intel_alloc_iova()
		// reserved. Rounding also makes the later invalidation cover the whole reserved block.
		add_unmap(domain, iova_pfn, __roundup_pow_of_two(nrpages), freelist);
	}
}

void intel_unmap_page(struct device *dev, dma_addr_t dev_addr, size_t size, enum dma_data_direction,
		      unsigned long)
{
	intel_unmap(dev, dev_addr, size);
}

void *intel_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags,
			   unsigned long)
{
	size = PAGE_ALIGN(size);
	const int order = get_order(size);

	// A translated device can use memory from anywhere, so the zone limits are lifted. An
	// untranslated one sees the physical address itself, and the pages must then come from a zone
	// within its coherent mask.
	if (!iommu_no_mapping(dev)) {
		flags &= ~(GFP_DMA | GFP_DMA32);
	} else if (dev->coherent_dma_mask < dma_get_required_mask(dev)) {
		if (dev->coherent_dma_mask < DMA_BIT_MASK(32))
			flags |= GFP_DMA;
		else
			flags |= GFP_DMA32;
	}

	struct page *page = alloc_pages(flags, static_cast<unsigned int>(order));
	if (!page)
		return nullptr;
	memset(page_address(page), 0, size);

	*dma_handle = __intel_map_single(dev, page_to_phys(page), size, DMA_BIDIRECTIONAL, dev->coherent_dma_mask);
	if (*dma_handle)
		return page_address(page);
	// The mapping failed, so the pages are given back; *dma_handle is 0 at this point and null
	// tells the caller.
	__free_pages(page, static_cast<unsigned int>(order));
	return nullptr;
}

void intel_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long)
{
	size = PAGE_ALIGN(size);
	const int order = get_order(size);
	// The mapping goes before the memory. In deferred mode the pages are freed while the
	// invalidation may still be waiting in the queue.
	intel_unmap(dev, dma_handle, size);
	__free_pages(virt_to_page(vaddr), static_cast<unsigned int>(order));
}

// intel_map_sg() lays the elements out in one unbroken address range, so the start of the first
// and the sum of the page counts describe it fully. Elements of 1, 2 and 1 pages are undone as one
// unmap of 4.
void intel_unmap_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction,
		    unsigned long)
{
	const dma_addr_t startaddr = sg_dma_address(sglist) & PAGE_MASK;
	unsigned long nrpages = 0;
	struct scatterlist *sg;
	int i;
	for_each_sg (sglist, sg, nelems, i)
		nrpages += aligned_nrpages(sg_dma_address(sg), sg_dma_len(sg));
	intel_unmap(dev, startaddr, nrpages << VTD_PAGE_SHIFT);
}

// For a device that is not translated each element keeps its physical address. Nothing is merged,
// so the element count comes back unchanged.
int intel_nontranslate_map_sg(struct device *, struct scatterlist *sglist, int nelems, int)
{
	struct scatterlist *sg;
	int i;
	for_each_sg (sglist, sg, nelems, i) {
		BUG_ON(!sg_page(sg));
		sg->dma_address = sg_phys(sg);
		sg->dma_length = sg->length;
	}
	return nelems;
}

// Maps a scatterlist into one contiguous range of device addresses; __domain_mapping() fills in
// the DMA address and length of each element. Returns the number of elements, or 0 if nothing was
// mapped.
int intel_map_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction dir,
		 unsigned long)
{
	BUG_ON(dir == DMA_NONE);
	if (iommu_no_mapping(dev))
		return intel_nontranslate_map_sg(dev, sglist, nelems, dir);

	struct dmar_domain *domain = __get_valid_domain_for_dev(dev);
	if (!domain)
		return 0;
	struct intel_iommu *iommu = domain_get_iommu(domain);

	size_t size = 0;
	struct scatterlist *sg;
	int i;
	// Sums page counts, not bytes: each element starts on a page of its own, and its offset can
	// add a page.
	for_each_sg (sglist, sg, nelems, i)
		size += aligned_nrpages(sg->offset, sg->length);

	const unsigned long iova_pfn = intel_alloc_iova(dev, domain, size, *dev->dma_mask);
	if (!iova_pfn) {
		sglist->dma_length = 0;
		return 0;
	}

	int prot = 0;
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL || !cap_zlr(iommu->cap))
		prot |= DMA_PTE_READ;
	if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
		prot |= DMA_PTE_WRITE;

	const unsigned long start_vpfn = iova_pfn;
	const int ret = __domain_mapping(domain, start_vpfn, sglist, 0, size, prot);
	if (unlikely(ret)) {
		// The range may be filled part-way when memory runs out. Its entries are cleared before
		// the addresses go back to the allocator, so that the next user finds them empty.
		dma_pte_free_pagetable(domain, start_vpfn, start_vpfn + size - 1);
		free_iova_fast(&domain->iovad, iova_pfn, __roundup_pow_of_two(size));
		return 0;
	}

	if (cap_caching_mode(iommu->cap))
		iommu_flush_iotlb_psi(iommu, domain, start_vpfn, static_cast<unsigned int>(size), 0, 1);
	else
		iommu_flush_write_buffer(iommu);
	return nelems;
}

// 0 is a reliable error value because frame 0 is never allocated.
int intel_mapping_error(struct device *, dma_addr_t dma_addr)
{
	return !dma_addr;
}

const struct dma_map_ops intel_dma_ops = {
	.alloc = intel_alloc_coherent,
	.free = intel_free_coherent,
	.map_page = intel_map_page,
	.unmap_page = intel_unmap_page,
	.map_sg = intel_map_sg,
	.unmap_sg = intel_unmap_sg,
	.mapping_error = intel_mapping_error,
};

// Once a CPU is dead nobody else takes care of what it held. Its cached address ranges go back to
// each domain, and its unmap queue is drained here because a drain from add_unmap() visits online
// CPUs only.
int intel_iommu_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
	const unsigned long cpu = reinterpret_cast<unsigned long>(hcpu);
	switch (action) {
	case CPU_DEAD:
	case CPU_DEAD_FROZEN: {
		struct dmar_drhd_unit *drhd;
		struct intel_iommu *iommu;
		for_each_active_iommu (iommu, drhd) {
			for (unsigned long did = 0; did < cap_ndoms(iommu->cap); did++) {
				struct dmar_domain *domain = get_iommu_domain(iommu, static_cast<u16>(did));
				if (domain)
					free_cpu_cached_iovas(static_cast<unsigned int>(cpu), &domain->iovad);
			}
		}
		flush_unmaps_timeout(cpu);
		break;
	}
	}
	return NOTIFY_OK;
}

struct notifier_block intel_iommu_cpu_nb = {
	.notifier_call = intel_iommu_cpu_notifier,
	.next = nullptr,
	.priority = 0,
};

/* ---- unit teardown ---- */

void disable_dmar_iommu(struct intel_iommu *iommu)
{
	if (!iommu->domain_ids)
		return;

again:
	unsigned long flags;
	spin_lock_irqsave(&device_domain_lock, flags);
	struct device_domain_info *info, *tmp;
	list_for_each_entry_safe (info, tmp, &device_domain_list, global) {
		// The global list mixes the devices of the units, so those that belong elsewhere are left
		// alone.
		if (info->iommu != iommu || !info->domain)
			continue;
		/*
		 * DMA aliases go too: a record left behind would keep the
		 * domain's id on a unit whose tables are freed, and name a unit
		 * that may itself be freed next.
		 */
		struct dmar_domain *domain = info->domain;
		const bool had_device = info->dev != nullptr;
		__dmar_remove_one_dev_info(info);
		if (!domain_type_is_vm_or_si(domain) && (had_device || list_empty(&domain->devices))) {
			// domain_exit() takes the same lock and removes further records, possibly the saved
			// next one. The lock is therefore dropped and the walk restarted from the head of the
			// list.
			spin_unlock_irqrestore(&device_domain_lock, flags);
			domain_exit(domain);
			goto again;
		}
	}
	spin_unlock_irqrestore(&device_domain_lock, flags);

	if (iommu->gcmd & DMA_GCMD_TE)
		iommu_disable_translation(iommu);
}

// Frees a unit's tables. Translation must be off and the devices gone, so disable_dmar_iommu()
// comes first. Clearing the slot in g_iommus makes loops over the units skip it and lets the unit
// be added again.
void free_dmar_iommu(struct intel_iommu *iommu)
{
	if (iommu->domains && iommu->domain_ids) {
		const unsigned long elems = (cap_ndoms(iommu->cap) >> 8) + 1;
		for (unsigned long i = 0; i < elems; i++)
			kfree(iommu->domains[i]);
		kfree(iommu->domains);
		kfree(iommu->domain_ids);
		iommu->domains = nullptr;
		iommu->domain_ids = nullptr;
	}
	if (g_iommus)
		g_iommus[iommu->seq_id] = nullptr;
	free_context_table(iommu);

	if (pasid_enabled(iommu)) {
		if (ecap_prs(iommu->ecap))
			intel_svm_finish_prq(iommu);
		intel_svm_free_pasid_tables(iommu);
	}
}

/* ---- unit hot-plug ---- */

/* Bringing a unit up while the others already run: it must offer what their domains rely on. */
int intel_iommu_add(struct dmar_drhd_unit *dmaru)
{
	struct intel_iommu *iommu = dmaru->iommu;
	// A filled slot means that the unit is already running, so adding it twice is harmless.
	if (g_iommus[iommu->seq_id])
		return 0;

	if (hw_pass_through && !ecap_pass_through(iommu->ecap)) {
		pr_warn("%s: Doesn't support hardware pass through.\n", iommu->name);
		return -ENXIO;
	}
	/* What the domains of the other units rely on; with no other unit running, nothing does. */
	int others = 0;
	{
		struct dmar_drhd_unit *d;
		struct intel_iommu *other;
		rcu_read_lock();
		for_each_active_iommu (other, d)
			if (other != iommu && g_iommus[other->seq_id])
				others++;
		rcu_read_unlock();
	}
	if (others && !ecap_sc_support(iommu->ecap) && domain_update_iommu_snooping(iommu)) {
		pr_warn("%s: Doesn't support snooping.\n", iommu->name);
		return -ENXIO;
	}
	// The helper returns a count of levels, and one less is the capability bit of the largest page
	// in use: 2 means that bit 1 must be set on the new unit too. -1 means that there is nothing
	// to match.
	const int sp = others ? domain_update_iommu_superpage(iommu) - 1 : -1;
	if (sp >= 0 && !(cap_super_page_val(iommu->cap) & (1UL << sp))) {
		pr_warn("%s: Doesn't support large page.\n", iommu->name);
		return -ENXIO;
	}

	/* Left on by someone else: the old tables are not ours. */
	if (iommu->gcmd & DMA_GCMD_TE)
		iommu_disable_translation(iommu);

	// The slot is filled before the steps that can fail; free_dmar_iommu() empties it again on the
	// error path.
	g_iommus[iommu->seq_id] = iommu;
	int ret = iommu_init_domains(iommu);
	if (ret == 0)
		ret = iommu_alloc_root_entry(iommu);
	if (ret)
		goto out;

	if (pasid_enabled(iommu))
		intel_svm_alloc_pasid_tables(iommu);

	// An ignored unit gets its tables but is never switched on.
	if (dmaru->ignored)
		return 0;

	intel_iommu_init_qi(iommu);
	iommu_flush_write_buffer(iommu);
	if (pasid_enabled(iommu) && ecap_prs(iommu->ecap)) {
		ret = intel_svm_enable_prq(iommu);
		if (ret)
			goto disable_iommu;
	}
	// Fault reporting is set up before translation goes on, so that the first faults are not lost.
	ret = dmar_set_interrupt(iommu);
	if (ret)
		goto disable_iommu;

	iommu_set_root_entry(iommu);
	// What the unit cached before its root table changed must be gone before it starts to
	// translate by the new one.
	iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
	iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	iommu_enable_translation(iommu);
	iommu_disable_protect_mem_regions(iommu);
	return 0;

disable_iommu:
	disable_dmar_iommu(iommu);
out:
	free_dmar_iommu(iommu);
	return ret;
}

} // namespace

// Entry point for units that appear or disappear at run time. A return of 0 can also mean that
// remapping is not in use and there was nothing to do.
extern "C" int dmar_iommu_hotplug(struct dmar_drhd_unit *dmaru, bool insert)
{
	if (!intel_iommu_enabled)
		return 0;
	struct intel_iommu *iommu = dmaru->iommu;
	if (!iommu)
		return -EINVAL;

	if (insert)
		return intel_iommu_add(dmaru);
	/* Every device leaves the unit before its tables go. */
	disable_dmar_iommu(iommu);
	free_dmar_iommu(iommu);
	return 0;
}

namespace {

/* ---- the isochronous unit of the Tylersburg chipsets ---- */

} // namespace

/*
 * The audio device 8086:3a3e may have its DMA routed to a separate
 * isochronous unit; firmware must give that unit TLB space (16 entries are
 * recommended). With none, the audio device is identity-mapped.
 */
extern "C" void check_tylersburg_isoch(void)
{
	struct pci_dev *pdev = pci_get_device(0x8086, 0x3a3e, nullptr);
	if (!pdev)
		return;
	pci_dev_put(pdev);

	/* The system-management registers may be hidden: then nothing can be checked. */
	pdev = pci_get_device(0x8086, 0x342e, nullptr);
	if (!pdev)
		return;
	u32 vtisochctrl;
	if (pci_read_config_dword(pdev, 0x188, &vtisochctrl)) {
		pci_dev_put(pdev);
		return;
	}
	pci_dev_put(pdev);

	/* Audio DMA goes to the normal unit. */
	if (vtisochctrl & 1)
		return;
	// The remaining bits are read in place as the number of entries: 0x10 is the recommended 16, 0
	// is none at all, and anything else only earns a warning.
	vtisochctrl &= 0x1c;
	if (vtisochctrl == 0x10)
		return;
	if (!vtisochctrl) {
		WARN(1, "Your BIOS is broken; DMA routed to ISOCH DMAR unit but no TLB space.\n"
			"BIOS vendor: %s; Ver: %s; Product Version: %s\n", "", "", "");
		iommu_identity_mapping |= IDENTMAP_AZALIA;
		return;
	}
	pr_warn("Recommended TLB entries for ISOCH unit is 16; your BIOS set %d\n", vtisochctrl);
}

namespace {

/* ---- taking over a crashed kernel's tables ---- */

/*
 * The context tables of one bus, copied out of the crashed kernel's memory:
 * tbl[2 x bus] and tbl[2 x bus + 1] in extended mode (entries 0-0x7f and
 * 0x80-0xff), tbl[bus] otherwise. Present entries keep their domain id (now
 * reserved on the unit) and page table, lose PASID enable and carry the
 * copied marker, so that the first attach of the device replaces them.
 */
int copy_context_table(struct intel_iommu *iommu, struct root_entry *old_re, struct context_entry **tbl,
		       int bus, bool ext)
{
	const int tbl_idx = ext ? bus * 2 : bus;
	struct context_entry *new_ce = nullptr, *old_ce = nullptr;
	int pos = 0;

	for (int devfn = 0; devfn < 256; devfn++) {
		// In extended mode an entry takes two slots: devfn 0x7f gives index 0xfe and devfn 0x80
		// wraps to 0, which starts the second table. Without it the index is devfn itself and 0
		// comes up once.
		const int idx = (ext ? devfn * 2 : devfn) % 256;
		if (idx == 0) {
			/* A new half-table starts: put away the one built so far. */
			if (new_ce) {
				tbl[tbl_idx + pos] = new_ce;
				__iommu_flush_cache(iommu, new_ce, VTD_PAGE_SIZE);
				new_ce = nullptr;
			}
			if (old_ce) {
				memunmap(old_ce);
				old_ce = nullptr;
			}
			pos = (ext && devfn >= 0x80) ? 1 : 0;

			const u64 word = devfn < 0x80 ? old_re->lo : old_re->hi;
			if (!(word & 1)) {
				if (ext && devfn == 0) {
					/* No lower half: the upper one may still be there. */
					devfn = 0x7f;
					continue;
				}
				// There is no table to copy for this part. A lower half finished earlier has been
				// stored in tbl already, so this is a success and not an error.
				return 0;
			}
			// Mapped instead of reached through the direct map, because this memory belongs to the
			// crashed kernel and need not be part of what this one manages.
			old_ce = static_cast<struct context_entry *>(memremap(word & VTD_PAGE_MASK, VTD_PAGE_SIZE, MEMREMAP_WB));
			if (!old_ce)
				return -ENOMEM;
			new_ce = static_cast<struct context_entry *>(alloc_pgtable_page(iommu->node));
			if (!new_ce) {
				memunmap(old_ce);
				return -ENOMEM;
			}
		}

		struct context_entry ce = old_ce[idx];
		if (!(ce.lo & 1))
			continue;
		const unsigned long did = static_cast<unsigned long>(context_domain_id(&ce));
		// Keeps the old id from being given to a new domain while devices still run under it,
		// which would mix the two domains' cached translations.
		if (did < cap_ndoms(iommu->cap))
			set_bit(did, iommu->domain_ids);
		context_clear_pasid_enable(&ce);
		context_set_copied(&ce);
		new_ce[idx] = ce;
	}

	tbl[tbl_idx + pos] = new_ce;
	__iommu_flush_cache(iommu, new_ce, VTD_PAGE_SIZE);
	memunmap(old_ce);
	return 0;
}

} // namespace

// Takes over the translations of a crashed kernel so that DMA still in flight keeps landing where
// it was aimed. The unit's new root table must exist already. A non-zero result makes the caller
// turn translation off and start afresh.
extern "C" int copy_translation_tables(struct intel_iommu *iommu)
{
	const u64 rtaddr_reg = dmar_readq(static_cast<char *>(iommu->reg) + DMAR_RTADDR_REG);
	const bool ext = (rtaddr_reg & DMA_RTADDR_RTT) != 0;

	/*
	 * The table format cannot change while translation is on, and turning
	 * it off would open a window in which the crashed kernel's DMA goes
	 * anywhere. The format to match is the one this kernel loads (a unit
	 * offering extended tables may still run in legacy mode).
	 */
	if (ext != ecs_enabled(iommu))
		return -EINVAL;

	const u64 old_rt_phys = rtaddr_reg & VTD_PAGE_MASK;
	if (!old_rt_phys)
		return -EINVAL;

	auto *old_rt = static_cast<struct root_entry *>(memremap(old_rt_phys, VTD_PAGE_SIZE, MEMREMAP_WB));
	if (!old_rt)
		return -ENOMEM;

	// In extended mode each of the 256 buses has two context tables, so twice as many slots are
	// needed.
	const int nr = ext ? 512 : 256;
	auto **ctxt_tbls = static_cast<struct context_entry **>(kcalloc(nr, sizeof(struct context_entry *), GFP_KERNEL));
	if (!ctxt_tbls) {
		memunmap(old_rt);
		return -ENOMEM;
	}

	for (int bus = 0; bus < 256; bus++) {
		// A bus that cannot be copied is reported and left without tables, and the others are
		// still taken over.
		if (copy_context_table(iommu, &old_rt[bus], ctxt_tbls, bus, ext))
			pr_err("%s: Failed to copy context table for bus %d\n", iommu->name, bus);
	}

	unsigned long flags;
	// The new tables are complete by now, so the lock is held only while they are hooked into the
	// root table.
	spin_lock_irqsave(&iommu->lock, flags);
	for (int bus = 0; bus < 256; bus++) {
		const int idx = ext ? bus * 2 : bus;
		if (ctxt_tbls[idx])
			iommu->root_entry[bus].lo = __pa(ctxt_tbls[idx]) | 1;
		if (ext && ctxt_tbls[idx + 1])
			iommu->root_entry[bus].hi = __pa(ctxt_tbls[idx + 1]) | 1;
	}
	spin_unlock_irqrestore(&iommu->lock, flags);

	kfree(ctxt_tbls);
	__iommu_flush_cache(iommu, iommu->root_entry, VTD_PAGE_SIZE);
	memunmap(old_rt);
	return 0;
}

namespace {

/* ---- bring-up ---- */

int init_dmars()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	bool copied_tables = false;
	int ret;

	for_each_drhd_unit (drhd) {
		if (g_num_of_iommus < DMAR_UNITS_SUPPORTED) {
			g_num_of_iommus++;
			continue;
		}
		{
			static bool told;
			if (!told)
				pr_err("Exceeded %d IOMMUs\n", DMAR_UNITS_SUPPORTED);
			told = true;
		}
	}
	/* Room for units added later. */
	if (g_num_of_iommus < DMAR_UNITS_SUPPORTED)
		g_num_of_iommus = DMAR_UNITS_SUPPORTED;

	g_iommus = static_cast<struct intel_iommu **>(kcalloc(g_num_of_iommus, sizeof(struct intel_iommu *), GFP_KERNEL));
	if (!g_iommus) {
		pr_err("Allocating global iommu array failed\n");
		return -ENOMEM;
	}

	{
		int cpu;
		for_each_possible_cpu (cpu) {
			// Queues are made for each possible CPU, not just the online ones, as a CPU that comes
			// up later uses them without further set-up.
			struct deferred_flush_data *dfd = per_cpu_ptr(&deferred_flush, cpu);
			dfd->tables = static_cast<struct deferred_flush_table *>(
				kcalloc(g_num_of_iommus, sizeof(struct deferred_flush_table), GFP_KERNEL));
			if (!dfd->tables) {
				ret = -ENOMEM;
				goto free_g_iommus;
			}
			spin_lock_init(&dfd->lock);
			setup_timer(&dfd->timer, flush_unmaps_timeout, static_cast<unsigned long>(cpu));
		}
	}

	for_each_active_iommu (iommu, drhd) {
		// The slot must be filled early, because capability updates and cleanup find the unit
		// through this array.
		g_iommus[iommu->seq_id] = iommu;
		intel_iommu_init_qi(iommu);

		ret = iommu_init_domains(iommu);
		if (ret)
			goto free_iommu;

		if (readl(static_cast<char *>(iommu->reg) + DMAR_GSTS_REG) & DMA_GSTS_TES)
			iommu->flags |= VTD_FLAG_TRANS_PRE_ENABLED;
		// Only a crash-dump kernel inherits tables worth keeping. Elsewhere translation is
		// switched off before this kernel's own empty root table is loaded, which the flag then
		// records.
		if ((iommu->flags & VTD_FLAG_TRANS_PRE_ENABLED) && !is_kdump_kernel()) {
			/* Not a crash-dump kernel: the old tables are not ours to keep. */
			iommu_disable_translation(iommu);
			iommu->flags &= ~VTD_FLAG_TRANS_PRE_ENABLED;
			pr_warn("Translation was enabled for %s but we are not in kdump mode\n", iommu->name);
		}

		ret = iommu_alloc_root_entry(iommu);
		if (ret)
			goto free_iommu;

		if (iommu->flags & VTD_FLAG_TRANS_PRE_ENABLED) {
			/* The crashed kernel's devices may still be doing DMA: keep translating it. */
			pr_info("Translation already enabled - trying to copy translation structures\n");
			if (copy_translation_tables(iommu)) {
				pr_err("Failed to copy translation tables from previous kernel for %s\n", iommu->name);
				iommu_disable_translation(iommu);
				iommu->flags &= ~VTD_FLAG_TRANS_PRE_ENABLED;
			} else {
				pr_info("Copied translation tables from previous kernel for %s\n", iommu->name);
				copied_tables = true;
			}
		}

		if (!ecap_pass_through(iommu->ecap))
			hw_pass_through = 0;
		if (pasid_enabled(iommu))
			intel_svm_alloc_pasid_tables(iommu);
	}

	/* Root tables are loaded only once every unit's queue is set up. */
	for_each_active_iommu (iommu, drhd) {
		iommu_flush_write_buffer(iommu);
		iommu_set_root_entry(iommu);
		iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
		iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	}

	if (iommu_pass_through)
		iommu_identity_mapping |= IDENTMAP_ALL;

	check_tylersburg_isoch();

	if (iommu_identity_mapping) {
		// hw_pass_through has its final value by now, as each unit was asked in the loop above. It
		// decides whether the identity domain needs a filled table.
		ret = si_domain_init(hw_pass_through);
		if (ret)
			goto free_iommu;
	}

	/*
	 * With copied tables devices are attached at their first mapping, so
	 * that the crashed kernel's translations stay valid for the dump.
	 */
	if (copied_tables)
		goto enable;

	if (iommu_identity_mapping) {
		ret = iommu_prepare_static_identity_mapping(hw_pass_through);
		if (ret) {
			pr_crit("Failed to setup IOMMU pass-through\n");
			goto free_iommu;
		}
	}

	{
		pr_info("Setting RMRR:\n");
		struct dmar_rmrr_unit *rmrr;
		list_for_each_entry (rmrr, &dmar_rmrr_units, list) {
			int i;
			struct device *dev;
			for_each_active_dev_scope (rmrr->devices, rmrr->devices_cnt, i, dev) {
				if (dev->archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO)
					continue;
				if (iommu_prepare_identity_map(dev, rmrr->base_address, rmrr->end_address))
					pr_err("Mapping reserved region failed\n");
			}
		}
	}

	{
		/* Devices behind the ISA bridge use its requester id: the legacy DMA range must be reachable. */
		struct pci_dev *isa = nullptr;
		isa = pci_get_class(PCI_CLASS_BRIDGE_ISA << 8, nullptr);
		if (isa) {
			pr_info("Prepare 0-16MiB unity mapping for LPC\n");
			// The legacy range is mapped one to one: 0 to 0xffffff is 16 MiB. Failure is reported
			// but does not stop the bring-up.
			if (iommu_prepare_identity_map(&isa->dev, 0, 0xffffff))
				pr_err("Failed to create 0-16MiB identity map - floppy might not work\n");
			pci_dev_put(isa);
		}
	}

enable:
	for_each_iommu (iommu, drhd) {
		if (drhd->ignored)
			continue;
		iommu_flush_write_buffer(iommu);
		if (pasid_enabled(iommu) && ecap_prs(iommu->ecap)) {
			ret = intel_svm_enable_prq(iommu);
			if (ret)
				goto free_iommu;
		}
		ret = dmar_set_interrupt(iommu);
		if (ret)
			goto free_iommu;
		// A unit that took over old tables is translating already and is not switched on again.
		if (!(iommu->flags & VTD_FLAG_TRANS_PRE_ENABLED))
			iommu_enable_translation(iommu);
		iommu_disable_protect_mem_regions(iommu);
	}
	return 0;

free_iommu:
	// Units that were not reached yet have no id bitmap and are skipped by the teardown, so the
	// loop need not know how far bring-up came.
	for_each_active_iommu (iommu, drhd) {
		disable_dmar_iommu(iommu);
		free_dmar_iommu(iommu);
	}
free_g_iommus:
	{
		int cpu;
		for_each_possible_cpu (cpu) {
			kfree(per_cpu_ptr(&deferred_flush, cpu)->tables);
			// Null tells flush_unmaps_timeout() that this queue is gone.
			per_cpu_ptr(&deferred_flush, cpu)->tables = nullptr;
		}
	}
	kfree(g_iommus);
	g_iommus = nullptr;
	return ret;
}

// Fills the list of forbidden addresses that new domains copy. It must run before init_dmars(),
// which creates the first domains.
int __init dmar_init_reserved_ranges()
{
	init_iova_domain(&reserved_iova_list, VTD_PAGE_SIZE, IOVA_START_PFN, DMA_32BIT_PFN);

	/* Interrupt messages: never a DMA address. */
	if (!reserve_iova(&reserved_iova_list, IOVA_PFN(IOAPIC_RANGE_START), IOVA_PFN(IOAPIC_RANGE_END))) {
		pr_err("Reserve IOAPIC range failed\n");
		return -ENODEV;
	}

	/* No DMA address may hit another device's registers. */
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &pdev->resource[i];
			if (!r->flags || !(r->flags & IORESOURCE_MEM))
				continue;
			if (!reserve_iova(&reserved_iova_list, IOVA_PFN(r->start), IOVA_PFN(r->end))) {
				pr_err("Reserve iova failed\n");
				pci_dev_put(pdev);
				return -ENODEV;
			}
		}
	}
	return 0;
}

bool device_is_display(struct device *dev)
{
	return dev_is_pci(dev) && (to_pci_dev(dev)->class_ >> 16) == 0x03;
}

} // namespace

// Sorts out units that need not translate. One without a live device in its scope is ignored, and
// one that serves only displays is ignored when graphics mapping is off. A unit that covers the
// remaining devices of its segment is never judged by its scope.
extern "C" void __init init_no_remapping_devices(void)
{
	struct dmar_drhd_unit *drhd;
	struct device *dev;
	int i;

	for_each_drhd_unit (drhd) {
		if (!drhd->include_all) {
			bool any = false;
			for_each_active_dev_scope (drhd->devices, drhd->devices_cnt, i, dev) {
				any = true;
				break;
			}
			if (!any)
				drhd->ignored = 1;
		}
	}

	for_each_active_drhd_unit (drhd) {
		if (drhd->include_all)
			continue;
		bool only_gfx = true;
		for_each_active_dev_scope (drhd->devices, drhd->devices_cnt, i, dev) {
			if (!device_is_display(dev)) {
				only_gfx = false;
				break;
			}
		}
		if (!only_gfx)
			continue;
		// With mapping allowed, it is only noted that a unit of its own translates graphics.
		// Otherwise the dummy marker makes iommu_no_mapping() answer yes for these devices, so
		// their DMA addresses are physical ones.
		if (dmar_map_gfx) {
			intel_iommu_gfx_mapped = 1;
		} else {
			drhd->ignored = 1;
			for_each_active_dev_scope (drhd->devices, drhd->devices_cnt, i, dev)
				dev->archdata.iommu = DUMMY_DEVICE_DOMAIN_INFO;
		}
	}
}

namespace {

/* ---- the IOMMU-API operations ---- */

bool intel_iommu_capable(enum iommu_cap cap)
{
	if (cap == IOMMU_CAP_CACHE_COHERENCY)
		return domain_update_iommu_snooping(nullptr) == 1;
	if (cap == IOMMU_CAP_INTR_REMAP)
		return irq_remapping_enabled == 1;
	return false;
}

// Creates an empty domain whose user chooses the device addresses. The virtual-machine flag keeps
// the DMA-API paths from freeing it when its last device leaves; only intel_iommu_domain_free()
// ends it.
struct iommu_domain *intel_iommu_domain_alloc(unsigned int type)
{
	if (type != IOMMU_DOMAIN_UNMANAGED)
		return nullptr;

	struct dmar_domain *dmar_domain = alloc_domain(DOMAIN_FLAG_VIRTUAL_MACHINE);
	if (!dmar_domain) {
		pr_err("Can't allocate dmar_domain\n");
		return nullptr;
	}
	if (md_domain_init(dmar_domain, DEFAULT_DOMAIN_ADDRESS_WIDTH)) {
		pr_err("Domain initialization failed\n");
		domain_exit(dmar_domain);
		return nullptr;
	}
	domain_update_iommu_cap(dmar_domain);

	struct iommu_domain *domain = &dmar_domain->domain;
	domain->geometry.aperture_start = 0;
	domain->geometry.aperture_end = __DOMAIN_MAX_ADDR(dmar_domain->gaw);
	domain->geometry.force_aperture = true;
	return domain;
}

void intel_iommu_domain_free(struct iommu_domain *domain)
{
	domain_exit(to_dmar_domain(domain));
}

// Attaches a device to a user-managed domain. The domain first has to fit the unit: its width is
// cut to what both can handle, and mappings that lie above the new width make the attach fail.
int intel_iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);

	if (device_is_rmrr_locked(dev)) {
		dev_warn(dev, "Device is ineligible for IOMMU domain attach due to platform RMRR requirement.  Contact your platform vendor.\n");
		return -EPERM;
	}

	/* A device in use by the DMA API leaves its old domain first. */
	if (unlikely(domain_context_mapped(dev))) {
		struct dmar_domain *old_domain = find_domain(dev);
		if (old_domain) {
			rcu_read_lock();
			dmar_remove_one_dev_info(old_domain, dev);
			rcu_read_unlock();
			if (!domain_type_is_vm_or_si(old_domain) && list_empty(&old_domain->devices))
				domain_exit(old_domain);
		}
	}

	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;

	// Start with what the unit's page walk covers, limited further by the address width that its
	// hardware accepts.
	int addr_width = agaw_to_width(iommu->agaw);
	if (addr_width > static_cast<int>(cap_mgaw(iommu->cap)))
		addr_width = static_cast<int>(cap_mgaw(iommu->cap));
	/*
	 * A wider unit does not widen the domain: its table has only the levels
	 * it has, and the units it is attached to already reach only its width.
	 */
	if (addr_width > agaw_to_width(dmar_domain->agaw))
		addr_width = agaw_to_width(dmar_domain->agaw);
	if (dmar_domain->iommu_count && addr_width > dmar_domain->gaw)
		addr_width = dmar_domain->gaw;

	// max_addr is the end of the highest mapping, so one that ends exactly at the limit still
	// fits.
	if (dmar_domain->max_addr > (1ULL << addr_width)) {
		pr_err("%s: iommu width (%d) is not sufficient for the mapped address (%llx)\n", __func__,
		       addr_width, (unsigned long long)dmar_domain->max_addr);
		return -EFAULT;
	}
	/*
	 * Dropping top levels frees the table that the units the domain is
	 * attached to already walk from: a unit with fewer levels can join
	 * only a domain no unit walks yet.
	 */
	if (iommu->agaw < dmar_domain->agaw && dmar_domain->iommu_count)
		return -EINVAL;
	dmar_domain->gaw = addr_width;

	/* A unit with fewer levels: drop unused top levels of the domain's table. */
	while (iommu->agaw < dmar_domain->agaw) {
		// Only the first entry of the top table can be in use, since the check above ruled out
		// higher addresses. Its table becomes the new top and the old page is freed. From 4 levels
		// to a 3-level unit this runs once.
		struct dma_pte *pte = dmar_domain->pgd;
		if (dma_pte_present(pte)) {
			dmar_domain->pgd = static_cast<struct dma_pte *>(phys_to_virt_table(dma_pte_addr(pte)));
			free_pgtable_page(pte);
		}
		dmar_domain->agaw--;
	}

	return domain_add_dev_info(dmar_domain, dev);
}

void intel_iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
	dmar_remove_one_dev_info(to_dmar_domain(domain), dev);
}

// Maps a range at an address the caller picked. No IOVA is allocated, and the domain records how
// far its mappings reach so that a later attach can check the unit's width.
int intel_iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t hpa, size_t size, int iommu_prot)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);
	int prot = 0;

	if (iommu_prot & IOMMU_READ)
		prot |= DMA_PTE_READ;
	if (iommu_prot & IOMMU_WRITE)
		prot |= DMA_PTE_WRITE;
	// Snooping is requested only when the domain's units support it; otherwise the bit is left out
	// and the mapping is made without it.
	if ((iommu_prot & IOMMU_CACHE) && dmar_domain->iommu_snooping)
		prot |= DMA_PTE_SNP;

	/* A range that wraps past the top of the address space ends beyond any width. */
	const u64 max_addr = iova + size < iova ? ~0ULL : iova + size;
	if (dmar_domain->max_addr < max_addr) {
		const u64 end = __DOMAIN_MAX_ADDR(dmar_domain->gaw) + 1;
		if (end < max_addr) {
			pr_err("%s: iommu width (%d) is not sufficient for the mapped address (%llx)\n", __func__,
			       dmar_domain->gaw, (unsigned long long)max_addr);
			return -EFAULT;
		}
		dmar_domain->max_addr = max_addr;
	}

	// The count includes the offset of hpa in its first page, so an unaligned request still has
	// its last byte mapped.
	const unsigned long pages = aligned_nrpages(hpa, size);
	return __domain_mapping(dmar_domain, iova >> VTD_PAGE_SHIFT, nullptr, hpa >> VTD_PAGE_SHIFT, pages, prot);
}

// Unmaps a range and returns how much really went, which can be more than was asked. A request of
// 4 KiB at 0x205000 inside a 2 MiB page clears from 0x200000 on and returns 2 MiB.
size_t intel_iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);

	// Level 0 asks for a plain lookup: it creates no tables and reports at which level the address
	// is mapped.
	int level = 0;
	/* Past the domain's width nothing was ever mapped: nothing is unmapped. */
	if (!pfn_to_dma_pte(dmar_domain, iova >> VTD_PAGE_SHIFT, &level))
		return 0;

	/*
	 * A superpage goes whole, from its own start: a range starting inside
	 * it would otherwise be torn down as if the page were a table.
	 */
	const size_t span = VTD_PAGE_SIZE << level_to_offset_bits(level);
	if (size < span) {
		iova &= ~(span - 1);
		size = span;
	}

	const unsigned long start_pfn = iova >> VTD_PAGE_SHIFT;
	const unsigned long last_pfn = (iova + size - 1) >> VTD_PAGE_SHIFT;

	struct page *freelist = domain_unmap(dmar_domain, start_pfn, last_pfn);

	// Unlike a DMA-API domain, this one may be attached to several units, and each of them can
	// hold cached translations.
	for (int iommu_id = 0; iommu_id < g_num_of_iommus; iommu_id++)
		if (dmar_domain->iommu_refcnt[iommu_id])
			iommu_flush_iotlb_psi(g_iommus[iommu_id], dmar_domain, start_pfn,
					      static_cast<unsigned int>(last_pfn - start_pfn + 1), !freelist, 0);

	dma_free_pagelist(freelist);

	// Lowers the mark only when the topmost mapping goes. Holes further down do not change how far
	// the domain reaches.
	if (dmar_domain->max_addr == iova + size)
		dmar_domain->max_addr = iova;
	return size;
}

phys_addr_t intel_iommu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);
	int level = 0;
	struct dma_pte *pte = pfn_to_dma_pte(dmar_domain, iova >> VTD_PAGE_SHIFT, &level);
	return pte ? dma_pte_addr(pte) : 0;
}

// Links the device to its unit in sysfs and puts it into an isolation group. The reference
// returned with the group is dropped at once, as the device's membership keeps the group alive.
int intel_iommu_add_device(struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;

	iommu_device_link(iommu->iommu_dev, dev);

	struct iommu_group *group = iommu_group_get_for_dev(dev);
	if (IS_ERR(group))
		return PTR_ERR(group);
	iommu_group_put(group);
	return 0;
}

void intel_iommu_remove_device(struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return;
	iommu_group_remove_device(dev);
	iommu_device_unlink(iommu->iommu_dev, dev);
}

// The page-size mask offers each power of two from 4 KiB up. Large aligned requests therefore
// arrive in one piece, and __domain_mapping() decides which superpages to use.
const struct iommu_ops intel_iommu_ops = {
	.capable = intel_iommu_capable,
	.domain_alloc = intel_iommu_domain_alloc,
	.domain_free = intel_iommu_domain_free,
	.attach_dev = intel_iommu_attach_device,
	.detach_dev = intel_iommu_detach_device,
	.map = intel_iommu_map,
	.unmap = intel_iommu_unmap,
	.map_sg = default_iommu_map_sg,
	.iova_to_phys = intel_iommu_iova_to_phys,
	.add_device = intel_iommu_add_device,
	.remove_device = intel_iommu_remove_device,
	.device_group = pci_device_group,
	.pgsize_bitmap = ~0xFFFUL,
};

// Cleans up after a device has left the bus. If it was the last one in a DMA-API domain the domain
// goes too; identity and user-managed domains stay.
int device_notifier(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);

	if (action != BUS_NOTIFY_REMOVED_DEVICE)
		return 0;
	if (dev->archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO)
		return 0;

	struct dmar_domain *domain = find_domain(dev);
	if (!domain)
		return 0;
	dmar_remove_one_dev_info(domain, dev);
	if (!domain_type_is_vm_or_si(domain) && list_empty(&domain->devices))
		domain_exit(domain);
	return 0;
}

struct notifier_block device_nb = {
	.notifier_call = device_notifier,
	.next = nullptr,
	.priority = 0,
};

/* ---- suspend and resume ---- */

int iommu_suspend()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu = nullptr;

	for_each_active_iommu (iommu, drhd) {
		iommu->iommu_state = static_cast<u32 *>(kcalloc(MAX_SR_DMAR_REGS, sizeof(u32), GFP_ATOMIC));
		if (!iommu->iommu_state)
			goto nomem;
	}

	for_each_active_iommu (iommu, drhd) {
		iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
		iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	}

	for_each_active_iommu (iommu, drhd) {
		iommu_disable_translation(iommu);

		unsigned long flag;
		raw_spin_lock_irqsave(&iommu->register_lock, flag);
		char *reg = static_cast<char *>(iommu->reg);
		iommu->iommu_state[SR_DMAR_FECTL_REG] = readl(reg + DMAR_FECTL_REG);
		iommu->iommu_state[SR_DMAR_FEDATA_REG] = readl(reg + DMAR_FEDATA_REG);
		iommu->iommu_state[SR_DMAR_FEADDR_REG] = readl(reg + DMAR_FEADDR_REG);
		iommu->iommu_state[SR_DMAR_FEUADDR_REG] = readl(reg + DMAR_FEUADDR_REG);
		raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
	}
	return 0;

nomem:
	for_each_active_iommu (iommu, drhd) {
		kfree(iommu->iommu_state);
		iommu->iommu_state = nullptr;
	}
	return -ENOMEM;
}

// The counterpart to iommu_suspend(). The invalidation queues come back first, since the flushes
// further down may go through them. Then the root tables are loaded and translation is switched
// on, and at the end the fault-event registers are restored and the saved copies freed.
void iommu_resume()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;

	for_each_active_iommu (iommu, drhd)
		if (iommu->qi)
			dmar_reenable_qi(iommu);

	for_each_iommu (iommu, drhd) {
		if (drhd->ignored)
			continue;
		iommu_flush_write_buffer(iommu);
		iommu_set_root_entry(iommu);
		iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
		iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
		iommu_enable_translation(iommu);
		iommu_disable_protect_mem_regions(iommu);
	}

	for_each_active_iommu (iommu, drhd) {
		if (!iommu->iommu_state)
			continue;
		unsigned long flag;
		raw_spin_lock_irqsave(&iommu->register_lock, flag);
		char *reg = static_cast<char *>(iommu->reg);
		writel(iommu->iommu_state[SR_DMAR_FECTL_REG], reg + DMAR_FECTL_REG);
		writel(iommu->iommu_state[SR_DMAR_FEDATA_REG], reg + DMAR_FEDATA_REG);
		writel(iommu->iommu_state[SR_DMAR_FEADDR_REG], reg + DMAR_FEADDR_REG);
		writel(iommu->iommu_state[SR_DMAR_FEUADDR_REG], reg + DMAR_FEUADDR_REG);
		raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
	}

	for_each_active_iommu (iommu, drhd) {
		// The pointer is cleared as well, so a later resume does not restore from freed memory.
		kfree(iommu->iommu_state);
		iommu->iommu_state = nullptr;
	}
}

} // namespace

extern "C" {
struct syscore_ops iommu_syscore_ops = {
	.node = {},
	.suspend = iommu_suspend,
	.resume = iommu_resume,
	.shutdown = nullptr,
};
}

namespace {

/* ---- unit attributes ---- */

struct intel_iommu *dev_to_intel_iommu(struct device *dev)
{
	return static_cast<struct intel_iommu *>(dev_get_drvdata(dev));
}

ssize_t intel_iommu_show_version(struct device *dev, struct device_attribute *, char *buf)
{
	struct intel_iommu *iommu = dev_to_intel_iommu(dev);
	const u32 ver = readl(static_cast<char *>(iommu->reg) + DMAR_VER_REG);
	return sprintf(buf, "%d:%d\n", DMAR_VER_MAJOR(ver), DMAR_VER_MINOR(ver));
}

ssize_t intel_iommu_show_address(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llx\n", (unsigned long long)dev_to_intel_iommu(dev)->reg_phys);
}

ssize_t intel_iommu_show_cap(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llx\n", (unsigned long long)dev_to_intel_iommu(dev)->cap);
}

ssize_t intel_iommu_show_ecap(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llx\n", (unsigned long long)dev_to_intel_iommu(dev)->ecap);
}

ssize_t intel_iommu_show_ndoms(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%ld\n", cap_ndoms(dev_to_intel_iommu(dev)->cap));
}

ssize_t intel_iommu_show_ndoms_used(struct device *dev, struct device_attribute *, char *buf)
{
	struct intel_iommu *iommu = dev_to_intel_iommu(dev);
	/* A unit taken down, or refused at hot addition, has no domain ids until it is released. */
	const unsigned long *ids = READ_ONCE(iommu->domain_ids);
	// The count includes id 0, which iommu_init_domains() reserves, so an idle unit reports 1. A
	// missing bitmap is shown as 0.
	return sprintf(buf, "%d\n", ids ? __bitmap_weight(ids, static_cast<unsigned int>(cap_ndoms(iommu->cap))) : 0);
}

struct device_attribute dev_attr_version = __ATTR(version, 0444, intel_iommu_show_version, nullptr);
struct device_attribute dev_attr_address = __ATTR(address, 0444, intel_iommu_show_address, nullptr);
struct device_attribute dev_attr_cap = __ATTR(cap, 0444, intel_iommu_show_cap, nullptr);
struct device_attribute dev_attr_ecap = __ATTR(ecap, 0444, intel_iommu_show_ecap, nullptr);
struct device_attribute dev_attr_domains_supported =
	__ATTR(domains_supported, 0444, intel_iommu_show_ndoms, nullptr);
struct device_attribute dev_attr_domains_used = __ATTR(domains_used, 0444, intel_iommu_show_ndoms_used, nullptr);

struct attribute *intel_iommu_attrs[] = {
	&dev_attr_version.attr,	       &dev_attr_address.attr,	       &dev_attr_cap.attr,
	&dev_attr_ecap.attr,	       &dev_attr_domains_supported.attr, &dev_attr_domains_used.attr,
	nullptr,
};

const struct attribute_group intel_iommu_group = {
	.name = "intel-iommu",
	.attrs = intel_iommu_attrs,
};

} // namespace

extern "C" {

// Null-terminated list of attribute groups, handed over when each unit's sysfs device is created.
const struct attribute_group *intel_iommu_groups[] = { &intel_iommu_group, nullptr };

// Start-up of the driver. The caches come first because domains are allocated from them, then the
// firmware tables are parsed, addresses reserved and units brought up. The DMA operations are
// replaced only when all that has worked, so a failure leaves the system's earlier ones in use.
int __init intel_iommu_init(void)
{
	int ret = -ENODEV;
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;

	if (iova_cache_get())
		return -ENOMEM;
	iommu_domain_cache = kmem_cache_create("iommu_domain", sizeof(struct dmar_domain), 0,
					       SLAB_HWCACHE_ALIGN, nullptr);
	if (!iommu_domain_cache) {
		pr_err("Couldn't create iommu_domain cache\n");
		iova_cache_put();
		return -ENOMEM;
	}
	iommu_devinfo_cache = kmem_cache_create("iommu_devinfo", sizeof(struct device_domain_info), 0,
						SLAB_HWCACHE_ALIGN, nullptr);
	if (!iommu_devinfo_cache) {
		pr_err("Couldn't create devinfo cache\n");
		kmem_cache_destroy(iommu_domain_cache);
		iova_cache_put();
		return -ENOMEM;
	}

	// Held for writing while the unit lists are parsed and the units brought up, so hot-plug
	// cannot change them meanwhile.
	down_write(&dmar_global_lock);
	if (dmar_table_init()) {
		ret = -ENODEV;
		goto out_free_dmar;
	}
	if (dmar_dev_scope_init() < 0) {
		ret = -ENODEV;
		goto out_free_dmar;
	}
	// Checked after parsing, not before, so the tables have been read even when DMA remapping
	// itself stays off.
	if (no_iommu || dmar_disabled) {
		ret = -ENODEV;
		goto out_free_dmar;
	}

	if (list_empty(&dmar_rmrr_units))
		pr_info("No RMRR found\n");
	if (list_empty(&dmar_atsr_units))
		pr_info("No ATSR found\n");

	if (dmar_init_reserved_ranges()) {
		put_iova_domain(&reserved_iova_list);
		ret = -ENODEV;
		goto out_free_dmar;
	}

	init_no_remapping_devices();

	ret = init_dmars();
	if (ret) {
		pr_err("Initialization failed\n");
		put_iova_domain(&reserved_iova_list);
		goto out_free_dmar;
	}
	up_write(&dmar_global_lock);
	pr_info("Intel(R) Virtualization Technology for Directed I/O\n");

	// Bounce buffers are not needed once devices with narrow masks can be translated. From the
	// next statement on new mappings go through this driver.
	swiotlb = 0;
	dma_ops = &intel_dma_ops;

	register_syscore_ops(&iommu_syscore_ops);

	for_each_active_iommu (iommu, drhd)
		iommu->iommu_dev = iommu_device_create(nullptr, iommu, intel_iommu_groups, "%s", iommu->name);

	// The operations are registered after the units have their sysfs devices, because adding a
	// device links it to iommu_dev.
	bus_set_iommu(&pci_bus_type, &intel_iommu_ops);
	bus_register_notifier(&pci_bus_type, &device_nb);
	/* Pass-through reaches new memory by itself; a page-table identity domain must follow it. */
	if (si_domain && !hw_pass_through)
		register_memory_notifier(&intel_iommu_memory_nb);
	register_cpu_notifier(&intel_iommu_cpu_nb);
	intel_iommu_enabled = 1;
	return 0;

out_free_dmar:
	{
		struct dmar_rmrr_unit *rmrru, *rmrr_n;
		// The reserved-region and ATS records are of no use without remapping. The safe form of
		// the walk is needed as each record is freed on the way.
		list_for_each_entry_safe (rmrru, rmrr_n, &dmar_rmrr_units, list) {
			list_del(&rmrru->list);
			dmar_free_dev_scope(&rmrru->devices, &rmrru->devices_cnt);
			kfree(rmrru);
		}
		struct dmar_atsr_unit *atsru, *atsr_n;
		list_for_each_entry_safe (atsru, atsr_n, &dmar_atsr_units, list) {
			list_del_rcu(&atsru->list);
			dmar_free_dev_scope(&atsru->devices, &atsru->devices_cnt);
			kfree(atsru);
		}
	}
	up_write(&dmar_global_lock);
	kmem_cache_destroy(iommu_devinfo_cache);
	kmem_cache_destroy(iommu_domain_cache);
	iova_cache_put();
	return ret;
}

} // extern "C"

/* ---- chipset quirks ---- */

namespace {

// Only sets a flag, as the units are not set up at this point; the flag makes up for the
// capability bit that is missing.
void quirk_iommu_rwbf(struct pci_dev *)
{
	/* These chipsets need the write buffer flushed although their units do not say so. */
	pr_info("Forcing write-buffer flush capability\n");
	rwbf_quirk = 1;
}

void quirk_iommu_g4x_gfx(struct pci_dev *)
{
	pr_info("Disabling IOMMU for graphics on this chipset\n");
	dmar_map_gfx = 0;
}

void quirk_calpella_no_shadow_gtt(struct pci_dev *dev)
{
	u16 ggc;
	if (pci_read_config_word(dev, 0x52, &ggc))
		return;
	// Bit 11 tells whether firmware set up a shadow GTT. Without one graphics is left
	// untranslated; with one, unmaps become strict for the whole system, unless graphics mapping
	// is off anyway.
	if (!(ggc & (1 << 11))) {
		pr_info("BIOS has allocated no shadow GTT; disabling IOMMU for graphics\n");
		dmar_map_gfx = 0;
	} else if (dmar_map_gfx) {
		/* The graphics unit cannot cope with deferred flushes while a shadow GTT is used. */
		pr_info("Disabling batched IOTLB flush on Ironlake\n");
		intel_iommu_strict = 1;
	}
}

void quirk_ioat_snb_local_iommu(struct pci_dev *pdev)
{
	u32 vtbar;
	/* The chipset's VT-d base, from device 0 function 0 of the same bus. */
	if (pci_bus_read_config_dword(pdev->bus, PCI_DEVFN(0, 0), 0xb0, &vtbar)) {
		dev_info(&pdev->dev, "failed to run vt-d quirk\n");
		return;
	}
	vtbar &= 0xffff0000;

	/* The QuickData engine must sit behind the unit 0xa000 above it. */
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(pdev);
	// An absent unit is treated like a wrong one. The device then gets the dummy marker and works
	// with physical addresses, and the warning appears only once however many such devices there
	// are.
	if (!drhd || drhd->reg_base_addr - vtbar != 0xa000) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_TAINT(1, TAINT_FIRMWARE_WORKAROUND,
				   "BIOS assigned incorrect VT-d unit for Intel(R) QuickData Technology device\n");
		}
		pdev->dev.archdata.iommu = DUMMY_DEVICE_DOMAIN_INFO;
	}
}

} // namespace

/* ---- PASIDs for shared virtual memory ---- */

namespace {

// Translation type of the context entry: a three-bit field starting at bit 2. The type values
// below are unshifted and must be moved up by two before use.
constexpr u64 CONTEXT_TT_MASK = 7ULL << 2;
constexpr u64 CONTEXT_TT_PT_PASID = 4;
constexpr u64 CONTEXT_TT_PT_PASID_DEV_IOTLB = 5;
constexpr u64 CONTEXT_DINVE = 1ULL << 8;
constexpr u64 CONTEXT_PRS = 1ULL << 9;
constexpr u64 CONTEXT_PASIDE = 1ULL << 11;

/* The PASID-table size code of the extended context entry. */
u64 intel_iommu_get_pts(struct intel_iommu *iommu)
{
	if (ecap_pss(iommu->ecap) < 5)
		return 0;
	const int pts = __builtin_ffs(static_cast<int>(iommu->pasid_max & 0xfffff)) - 1;
	return static_cast<u64>(pts - 5);
}

} // namespace

extern "C" {

// Turns PASID use on for a device and fills in the ids that shared-memory code needs for its
// flushes. Calling it again for the same device skips the context entry and only refreshes the
// values in sdev.
int intel_iommu_enable_pasid(struct intel_iommu *iommu, struct intel_svm_dev *sdev)
{
	// Done before the locks are taken, since building a domain takes device_domain_lock itself. It
	// also makes sure that the device has a context entry to extend.
	struct dmar_domain *domain = __get_valid_domain_for_dev(sdev->dev);
	if (!domain)
		return -EINVAL;

	int ret = -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&device_domain_lock, flags);
	spin_lock(&iommu->lock);
	{
		auto *info = static_cast<struct device_domain_info *>(sdev->dev->archdata.iommu);
		// pasid_supported is set only on a unit in extended mode. That guarantees that context[1]
		// is the second half of this device's entry and not the entry of the next function.
		if (!info || info == DUMMY_DEVICE_DOMAIN_INFO || !info->pasid_supported)
			goto out;
		struct context_entry *context = iommu_context_addr(iommu, info->bus, info->devfn, 0);
		if (WARN_ON(!context))
			goto out;

		u64 ctx_lo = context[0].lo;
		sdev->did = domain->iommu_did[iommu->seq_id];
		sdev->sid = static_cast<u16>(info->bus << 8 | info->devfn);

		if (!(ctx_lo & CONTEXT_PASIDE)) {
			context[1].hi = static_cast<u64>(__pa(iommu->pasid_state_table));
			context[1].lo = static_cast<u64>(__pa(iommu->pasid_table)) | intel_iommu_get_pts(iommu);
			// The table pointers must be visible before PASID enable is, or the unit could follow
			// pointers that have not been written yet.
			__atomic_thread_fence(__ATOMIC_RELEASE);
			/* Pass-through ignores PASID enable: it must become one of the PASID-aware kinds. */
			if ((ctx_lo & CONTEXT_TT_MASK) == (CONTEXT_TT_PASS_THROUGH << 2)) {
				ctx_lo &= ~CONTEXT_TT_MASK;
				ctx_lo |= (info->ats_supported ? CONTEXT_TT_PT_PASID_DEV_IOTLB : CONTEXT_TT_PT_PASID) << 2;
			}
			ctx_lo |= CONTEXT_PASIDE;
			if (iommu->pasid_state_table)
				ctx_lo |= CONTEXT_DINVE;
			if (info->pri_supported)
				ctx_lo |= CONTEXT_PRS;
			context[0].lo = ctx_lo;
			__atomic_thread_fence(__ATOMIC_RELEASE);
			// The unit may hold the old form of the entry in its context cache, so the device's
			// copy is dropped.
			iommu->flush.flush_context(iommu, sdev->did, sdev->sid, 0, DMA_CCMD_DEVICE_INVL);
		}

		/* PASID goes on before ATS: the other order is undefined. */
		if (!info->pasid_enabled)
			iommu_enable_dev_iotlb(info);
		if (info->ats_enabled) {
			sdev->dev_iotlb = 1;
			sdev->qdep = info->ats_qdep;
			// A queue depth beyond what an invalidation request can express is replaced by 0.
			if (sdev->qdep >= QI_DEV_IOTLB_MAX_INVS)
				sdev->qdep = 0;
		}
		ret = 0;
	}
out:
	spin_unlock(&iommu->lock);
	spin_unlock_irqrestore(&device_domain_lock, flags);
	return ret;
}

// Finds the unit for shared virtual memory and gives null with a message for each reason that
// rules it out: the device bypasses translation, no unit covers it, or the unit has no PASID
// table.
struct intel_iommu *intel_svm_device_to_iommu(struct device *dev)
{
	if (dev->archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO) {
		dev_warn(dev, "No IOMMU translation for device; cannot enable SVM\n");
		return nullptr;
	}
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu) {
		dev_err(dev, "No IOMMU for device; cannot enable SVM\n");
		return nullptr;
	}
	if (!iommu->pasid_table) {
		dev_err(dev, "PASID not enabled on IOMMU; cannot enable SVM\n");
		return nullptr;
	}
	return iommu;
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2a40, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e00, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e10, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e20, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e30, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e40, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e90, quirk_iommu_rwbf);
// These ids are the same as in the list above, so both quirks apply to each of the chipsets: the
// write-buffer flush is forced and graphics is not translated.
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2a40, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e00, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e10, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e20, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e30, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e40, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2e90, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0040, quirk_calpella_no_shadow_gtt);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0044, quirk_calpella_no_shadow_gtt);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0062, quirk_calpella_no_shadow_gtt);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x006a, quirk_calpella_no_shadow_gtt);
// Runs when the device is enabled and not at discovery, as the handler needs the matching unit to
// be known.
DECLARE_PCI_FIXUP_ENABLE(0x8086, 0x402f, quirk_ioat_snb_local_iommu);
