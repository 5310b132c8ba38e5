/*
 * The guest memory map of a PV guest: the extra-memory regions above the
 * populated frames, which have no memory yet and are kept for ballooning,
 * built from Xen's memory map with the frames behind its non-RAM ranges
 * moved above the populated memory;
 * and the rest of a PV guest's architecture set-up: the hypervisor's
 * assists, the event, failsafe and system-call entry points, and the
 * settings a guest under Xen runs with.
 */
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/cpufreq.h>
#include <varno/cpuidle.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/early_ioremap.h>
#include <varno/mm.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/bootparam.h>
#include <asm/idle.h>
#include <asm/numa.h>
#include "xen-ops.h"
#include "mmu.h"

#undef pr_fmt
#define pr_fmt(fmt) "xen: " fmt

extern "C" {

struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
/* Frames given back to Xen while the memory map was set up. */
unsigned long xen_released_pages;

} // extern "C"

EXPORT_SYMBOL_GPL(xen_extra_mem);
EXPORT_SYMBOL_GPL(xen_released_pages);

extern "C" unsigned long xen_chk_extra_mem(unsigned long pfn)
{
	for (const struct xen_memory_region &r : xen_extra_mem)
		if (pfn >= r.start_pfn && pfn < r.start_pfn + r.n_pfns)
			return INVALID_P2M_ENTRY;
	return IDENTITY_FRAME(pfn);
}

/*
 * The memory map. Xen gives the guest nr_pages populated frames from 0 and
 * a map that may have holes and reserved ranges below that size: the
 * frames behind them are remapped above the populated memory (or given back
 * to Xen when there is no room), the holes read as identity in the p2m.
 */

struct e820entry xen_e820_map[E820MAX] __initdata;
u32 xen_e820_map_entries __initdata;

/* An unprivileged guest stays below 512 GiB unless "xen_512gb_limit=0" says otherwise. */
static bool xen_512gb_limit __initdata = true;

constexpr unsigned long MAX_DOMAIN_PAGES = 1UL << 34;	/* 64 TiB */
constexpr unsigned long P2M_LIMIT_PAGES = 1UL << 27;	/* 512 GiB */
constexpr unsigned long EXTRA_MEM_RATIO = 10;

/*
 * A window on the remap records. Each record lives in the first page of
 * the frames it moves: the next record's frame, the target frame, the
 * count, then the machine frames themselves.
 */
constexpr unsigned int REMAP_SIZE = P2M_PER_PAGE - 3;
static struct {
	unsigned long next_area_mfn;
	unsigned long target_pfn;
	unsigned long size;
	unsigned long mfns[REMAP_SIZE];
} xen_remap_buf __initdata __aligned(PAGE_SIZE);
static_assert(sizeof(xen_remap_buf) == PAGE_SIZE);
static unsigned long xen_remap_mfn __initdata = INVALID_P2M_ENTRY;

static void __init xen_parse_512gb(void)
{
	const char *arg = strstr((const char *)xen_start_info->cmd_line, "xen_512gb_limit");
	if (!arg)
		return;
	const char *eq = strstr((const char *)xen_start_info->cmd_line, "xen_512gb_limit=");
	if (!eq) {
		xen_512gb_limit = true;
		return;
	}
	bool val;
	if (!kstrtobool(eq + strlen("xen_512gb_limit="), &val))
		xen_512gb_limit = val;
}

static unsigned long __init xen_get_pages_limit(void)
{
	if (xen_initial_domain() || !xen_512gb_limit)
		return MAX_DOMAIN_PAGES;
	return P2M_LIMIT_PAGES;
}

static unsigned long __init xen_get_max_pages(void)
{
	unsigned long max_pages, limit = xen_get_pages_limit();

	max_pages = limit;
	if (xen_initial_domain()) {
		domid_t domid = DOMID_SELF;
		const long ret = HYPERVISOR_memory_op(XENMEM_maximum_reservation, &domid);
		if (ret > 0)
			max_pages = (unsigned long)ret;
	}
	return max_pages < limit ? max_pages : limit;
}

extern "C" void __init xen_add_extra_mem(unsigned long start_pfn, unsigned long n_pfns)
{
	unsigned int i;

	/* The first free slot, or the region this range continues. */
	for (i = 0; i < XEN_EXTRA_MEM_MAX_REGIONS; i++) {
		if (xen_extra_mem[i].n_pfns == 0) {
			xen_extra_mem[i].start_pfn = start_pfn;
			xen_extra_mem[i].n_pfns = n_pfns;
			break;
		}
		if (xen_extra_mem[i].start_pfn + xen_extra_mem[i].n_pfns == start_pfn) {
			xen_extra_mem[i].n_pfns += n_pfns;
			break;
		}
	}
	if (i == XEN_EXTRA_MEM_MAX_REGIONS)
		pr_warn("Warning: not enough extra memory regions\n");

	memblock_reserve(PFN_PHYS(start_pfn), PFN_PHYS(n_pfns));
}

extern "C" void __init xen_del_extra_mem(unsigned long start_pfn, unsigned long n_pfns)
{
	for (struct xen_memory_region &r : xen_extra_mem) {
		const unsigned long start_r = r.start_pfn, size_r = r.n_pfns;

		if (start_r == start_pfn) {
			/* From the front. */
			BUG_ON(n_pfns > size_r);
			r.start_pfn += n_pfns;
			r.n_pfns -= n_pfns;
			break;
		}
		if (start_r + size_r == start_pfn + n_pfns) {
			/* From the back. */
			BUG_ON(n_pfns > size_r);
			r.n_pfns -= n_pfns;
			break;
		}
		if (start_pfn > start_r && start_pfn < start_r + size_r) {
			/* From the middle: the part after the range becomes a region of its own. */
			BUG_ON(start_pfn + n_pfns > start_r + size_r);
			r.n_pfns = start_pfn - start_r;
			xen_add_extra_mem(start_pfn + n_pfns, start_r + size_r - (start_pfn + n_pfns));
			break;
		}
	}
	memblock_free(PFN_PHYS(start_pfn), PFN_PHYS(n_pfns));
}

/* The extra frames have no memory: missing in the p2m, once it can hold them. */
extern "C" void __init xen_inv_extra_mem(void)
{
	for (const struct xen_memory_region &r : xen_extra_mem)
		for (unsigned long pfn = r.start_pfn; pfn < r.start_pfn + r.n_pfns; pfn++)
			(void)set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
}

/*
 * The next RAM range at or after *min_pfn: its size in frames from there,
 * with *min_pfn moved to its first whole frame; 0 when there is none.
 */
static unsigned long __init xen_find_pfn_range(unsigned long *min_pfn)
{
	for (u32 i = 0; i < xen_e820_map_entries; i++) {
		const struct e820entry &entry = xen_e820_map[i];
		if (entry.type != E820_RAM)
			continue;
		const unsigned long e_pfn = PFN_DOWN(entry.addr + entry.size);
		if (e_pfn <= *min_pfn)
			continue;
		const unsigned long s_pfn = PFN_UP(entry.addr);
		if (s_pfn <= *min_pfn)
			return e_pfn - *min_pfn;
		*min_pfn = s_pfn;
		return e_pfn - s_pfn;
	}
	return 0;
}

static int __init xen_free_mfn(unsigned long mfn)
{
	struct xen_memory_reservation reservation = {};
	reservation.extent_start = &mfn;
	reservation.nr_extents = 1;
	reservation.domid = DOMID_SELF;
	return (int)HYPERVISOR_memory_op(XENMEM_decrease_reservation, &reservation);
}

/* No room to remap the frames behind [start_pfn, end_pfn): give them back to Xen. */
static void __init xen_set_identity_and_release_chunk(unsigned long start_pfn, unsigned long end_pfn,
						      unsigned long nr_pages)
{
	WARN_ON(start_pfn > end_pfn);

	const unsigned long end = end_pfn < nr_pages ? end_pfn : nr_pages;
	for (unsigned long pfn = start_pfn; pfn < end; pfn++) {
		const unsigned long mfn = pfn_to_mfn(pfn);
		/* Only a frame that is this guest's own and maps back to it. */
		if (mfn == INVALID_P2M_ENTRY || mfn_to_pfn(mfn) != pfn)
			continue;
		const int ret = xen_free_mfn(mfn);
		if (ret != 1) {
			pr_warn("Failed to release pfn %lx err=%d\n", pfn, ret);
			break;
		}
		xen_released_pages++;
		if (!__set_phys_to_machine(pfn, INVALID_P2M_ENTRY))
			break;
	}
	(void)set_phys_range_identity(start_pfn, end_pfn);
}

/* Points the kernel's entry for va at machine frame mfn. */
static void __init xen_set_va_mfn(unsigned long va, unsigned long mfn, pgprot_t prot)
{
	(void)HYPERVISOR_update_va_mapping(va, ((u64)mfn << PAGE_SHIFT) | (pgprot_val(prot) & __supported_pte_mask),
					   0);
}

/* Queues the frames [start_pfn, start_pfn + size) to move to remap_pfn: records inside the frames themselves. */
static void __init xen_do_set_identity_and_remap_chunk(unsigned long start_pfn, unsigned long size,
						       unsigned long remap_pfn)
{
	const unsigned long buf_mfn = virt_to_mfn(&xen_remap_buf);

	for (unsigned long i = 0; i < size; i += REMAP_SIZE) {
		const unsigned long ident_pfn_iter = start_pfn + i;
		const unsigned long chunk = size - i < REMAP_SIZE ? size - i : REMAP_SIZE;
		const unsigned long mfn = pfn_to_mfn(ident_pfn_iter);

		/* The record goes into the first frame of the chunk it describes. */
		xen_set_va_mfn((unsigned long)&xen_remap_buf, mfn, PAGE_KERNEL);
		xen_remap_buf.next_area_mfn = xen_remap_mfn;
		xen_remap_buf.target_pfn = remap_pfn + i;
		xen_remap_buf.size = chunk;
		for (unsigned long j = 0; j < chunk; j++)
			xen_remap_buf.mfns[j] = pfn_to_mfn(ident_pfn_iter + j);
		xen_remap_mfn = mfn;

		(void)set_phys_range_identity(ident_pfn_iter, ident_pfn_iter + chunk);
	}
	xen_set_va_mfn((unsigned long)&xen_remap_buf, buf_mfn, PAGE_KERNEL);
}

/*
 * One non-RAM range [start_pfn, end_pfn): identity in the p2m; the
 * populated frames behind it are queued to move to the next RAM above
 * remap_pfn (0: nr_pages). Returns the next free target.
 */
static unsigned long __init xen_set_identity_and_remap_chunk(unsigned long start_pfn, unsigned long end_pfn,
							     unsigned long nr_pages, unsigned long remap_pfn)
{
	unsigned long i = 0;
	const unsigned long n = end_pfn - start_pfn;

	if (remap_pfn == 0)
		remap_pfn = nr_pages;

	while (i < n) {
		const unsigned long cur_pfn = start_pfn + i;
		unsigned long left = n - i;

		/* Nothing populated behind the rest. */
		if (cur_pfn >= nr_pages) {
			(void)set_phys_range_identity(cur_pfn, cur_pfn + left);
			break;
		}
		if (cur_pfn + left > nr_pages)
			left = nr_pages - cur_pfn;

		unsigned long remap_range_size = xen_find_pfn_range(&remap_pfn);
		if (!remap_range_size) {
			pr_warn("Unable to find available pfn range, not remapping identity pages\n");
			xen_set_identity_and_release_chunk(cur_pfn, cur_pfn + left, nr_pages);
			break;
		}
		if (left > remap_range_size)
			left = remap_range_size;

		xen_do_set_identity_and_remap_chunk(cur_pfn, left, remap_pfn);
		i += left;
		remap_pfn += left;
	}

	/* The direct map of the range points at the frames themselves (device memory, 1:1). */
	for (unsigned long pfn = start_pfn; pfn <= max_pfn_mapped && pfn < end_pfn; pfn++)
		xen_set_va_mfn((unsigned long)__va(PFN_PHYS(pfn)), pfn, PAGE_KERNEL_IO);

	return remap_pfn;
}

static unsigned long __init xen_count_remap_pages(unsigned long start_pfn, unsigned long end_pfn,
						  unsigned long nr_pages, unsigned long remap_pages)
{
	if (start_pfn >= nr_pages)
		return remap_pages;
	return remap_pages + (end_pfn < nr_pages ? end_pfn : nr_pages) - start_pfn;
}

/* Calls func for each stretch of non-RAM (holes and other types merged), passing its result on. */
static unsigned long __init xen_foreach_remap_area(unsigned long nr_pages,
						   unsigned long (*func)(unsigned long start_pfn, unsigned long end_pfn,
									 unsigned long nr_pages, unsigned long last_val))
{
	phys_addr_t start = 0;
	unsigned long ret_val = 0;

	for (u32 i = 0; i < xen_e820_map_entries; i++) {
		const struct e820entry &entry = xen_e820_map[i];
		const phys_addr_t end = entry.addr + entry.size;

		if (entry.type == E820_RAM || i == xen_e820_map_entries - 1) {
			const unsigned long start_pfn = PFN_DOWN(start);
			const unsigned long end_pfn = PFN_UP(entry.type == E820_RAM ? entry.addr : end);
			if (start_pfn < end_pfn)
				ret_val = func(start_pfn, end_pfn, nr_pages, ret_val);
			start = end;
		}
	}
	return ret_val;
}

/* Sets a frame's memory: the p2m, Xen's reverse table, and its direct-map entry. */
static void __init xen_update_mem_tables(unsigned long pfn, unsigned long mfn)
{
	if (!set_phys_to_machine(pfn, mfn)) {
		pr_warn("Failed to set p2m mapping for pfn=%ld mfn=%ld\n", pfn, mfn);
		BUG();
	}

	struct mmu_update update = {};
	update.ptr = ((u64)mfn << PAGE_SHIFT) | MMU_MACHPHYS_UPDATE;
	update.val = pfn;
	if (HYPERVISOR_mmu_update(&update, 1, nullptr, DOMID_SELF) < 0) {
		pr_warn("Failed to set m2p mapping for mfn=%ld pfn=%ld\n", mfn, pfn);
		BUG();
	}

	if (pfn >= PFN_UP(__pa(static_cast<char *>(high_memory) - 1)))
		return;
	if (HYPERVISOR_update_va_mapping((unsigned long)__va(PFN_PHYS(pfn)),
					 ((u64)mfn << PAGE_SHIFT) | (pgprot_val(PAGE_KERNEL) & __supported_pte_mask),
					 0)) {
		pr_warn("Failed to update kernel mapping for mfn=%ld pfn=%ld\n", mfn, pfn);
		BUG();
	}
}

/* Moves the queued frames to their targets; what they fill is no longer extra memory. */
extern "C" void __init xen_remap_memory(void)
{
	const unsigned long mfn_save = virt_to_mfn(&xen_remap_buf);
	unsigned long pfn_s = INVALID_P2M_ENTRY, len = 0, remapped = 0;

	while (xen_remap_mfn != INVALID_P2M_ENTRY) {
		xen_set_va_mfn((unsigned long)&xen_remap_buf, xen_remap_mfn, PAGE_KERNEL);
		/* The record's first frame is the one it was written into. */
		BUG_ON(xen_remap_mfn != xen_remap_buf.mfns[0]);

		unsigned long pfn = xen_remap_buf.target_pfn;
		for (unsigned long i = 0; i < xen_remap_buf.size; i++)
			xen_update_mem_tables(pfn + i, xen_remap_buf.mfns[i]);
		remapped += xen_remap_buf.size;

		if (pfn_s == INVALID_P2M_ENTRY)
			pfn_s = pfn;
		if (pfn_s + len == pfn) {
			len += xen_remap_buf.size;
		} else if (pfn + xen_remap_buf.size == pfn_s) {
			pfn_s = pfn;
			len += xen_remap_buf.size;
		} else {
			xen_del_extra_mem(pfn_s, len);
			pfn_s = pfn;
			len = xen_remap_buf.size;
		}
		xen_remap_mfn = xen_remap_buf.next_area_mfn;
	}

	if (pfn_s != INVALID_P2M_ENTRY && len)
		xen_del_extra_mem(pfn_s, len);

	xen_set_va_mfn((unsigned long)&xen_remap_buf, mfn_save, PAGE_KERNEL);
	pr_info("Remapped %ld page(s)\n", remapped);
}

/* Adds a range to the kernel's map; RAM only in whole pages. */
static void __init xen_align_and_add_e820_region(phys_addr_t start, phys_addr_t size, int type)
{
	phys_addr_t end = start + size;

	if (type == E820_RAM) {
		start = PAGE_ALIGN(start);
		end &= ~((phys_addr_t)PAGE_SIZE - 1);
	}
	if (end > start)
		e820_add_region(start, end - start, type);
}

/* The initial domain's unusable ranges (the machine's own bad memory reports) are RAM to Xen's guest. */
static void __init xen_ignore_unusable(void)
{
	for (u32 i = 0; i < xen_e820_map_entries; i++)
		if (xen_e820_map[i].type == E820_UNUSABLE)
			xen_e820_map[i].type = E820_RAM;
}

extern "C" bool __init xen_is_e820_reserved(phys_addr_t start, phys_addr_t size)
{
	if (!size)
		return false;

	const phys_addr_t end = start + size;
	for (u32 i = 0; i < xen_e820_map_entries; i++) {
		const struct e820entry &entry = xen_e820_map[i];
		if (entry.type == E820_RAM && entry.addr <= start && entry.addr + entry.size >= end)
			return false;
	}
	return true;
}

extern "C" phys_addr_t __init xen_find_free_area(phys_addr_t size)
{
	for (u32 i = 0; i < xen_e820_map_entries; i++) {
		const struct e820entry &entry = xen_e820_map[i];
		if (entry.type != E820_RAM || entry.size < size)
			continue;
		phys_addr_t start = entry.addr;
		for (phys_addr_t addr = start; addr < start + size; addr += PAGE_SIZE) {
			if (!memblock_is_region_reserved(addr, PAGE_SIZE))
				continue;
			start = addr + PAGE_SIZE;
			if (start + size > entry.addr + entry.size)
				break;
		}
		if (start + size <= entry.addr + entry.size) {
			memblock_reserve(start, size);
			return start;
		}
	}
	return 0;
}

/* Copies between physical ranges through temporary mappings, at most 256 KiB at a time. */
static void __init xen_phys_memcpy(phys_addr_t dest, phys_addr_t src, phys_addr_t n)
{
	constexpr phys_addr_t chunk_max = 256UL * 1024;

	while (n) {
		const phys_addr_t dest_off = dest & ~PAGE_MASK, src_off = src & ~PAGE_MASK;
		phys_addr_t len = n < chunk_max - (dest_off > src_off ? dest_off : src_off) ? n :
				  chunk_max - (dest_off > src_off ? dest_off : src_off);
		void *from = early_memremap(src - src_off, src_off + len);
		void *to = early_memremap(dest - dest_off, dest_off + len);
		memcpy(static_cast<char *>(to) + dest_off, static_cast<char *>(from) + src_off, len);
		early_memunmap(to, dest_off + len);
		early_memunmap(from, src_off + len);
		n -= len;
		dest += len;
		src += len;
	}
}

/* The start-up p2m array stays where it is, reserved, unless it lies in a range Xen's map reserves: then it moves. */
static void __init xen_reserve_xen_mfnlist(void)
{
	phys_addr_t start, size;

	if (xen_start_info->mfn_list >= __START_KERNEL_map) {
		start = __pa(xen_start_info->mfn_list);
		size = PAGE_ALIGN(xen_start_info->nr_pages * sizeof(unsigned long));
	} else {
		start = PFN_PHYS(xen_start_info->first_p2m_pfn);
		size = PFN_PHYS(xen_start_info->nr_p2m_frames);
	}
	memblock_reserve(start, size);
	if (!xen_is_e820_reserved(start, size))
		return;
	xen_relocate_p2m();
	memblock_free(start, size);
}

extern "C" const char *__init xen_memory_setup(void)
{
	unsigned long max_pfn_local = xen_start_info->nr_pages;
	struct xen_memory_map memmap;
	bool initial = xen_initial_domain();

	xen_parse_512gb();
	const unsigned long limit = xen_get_pages_limit();
	if (max_pfn_local > limit)
		max_pfn_local = limit;
	phys_addr_t mem_end = PFN_PHYS(max_pfn_local);

	memmap.nr_entries = E820MAX;
	memmap.buffer = xen_e820_map;
	long rc = HYPERVISOR_memory_op(initial ? XENMEM_machine_memory_map : XENMEM_memory_map, &memmap);
	if (rc == -ENOSYS) {
		BUG_ON(initial);
		memmap.nr_entries = 1;
		xen_e820_map[0].addr = 0;
		xen_e820_map[0].size = mem_end;
		/* 8 MiB slack for guests that have a few more pages than nr_pages says. */
		xen_e820_map[0].size += 8ULL << 20;
		xen_e820_map[0].type = E820_RAM;
		rc = 0;
	}
	BUG_ON(rc);
	BUG_ON(memmap.nr_entries == 0);
	xen_e820_map_entries = memmap.nr_entries;

	if (initial)
		xen_ignore_unusable();
	(void)sanitize_e820_map(xen_e820_map, E820MAX, &xen_e820_map_entries);

	unsigned long max_pages = xen_get_max_pages();
	max_pages += xen_foreach_remap_area(max_pfn_local, xen_count_remap_pages);
	unsigned long extra_pages = max_pages > max_pfn_local ? max_pages - max_pfn_local : 0;
	const unsigned long cap = EXTRA_MEM_RATIO * (max_pfn_local < MAX_DOMAIN_PAGES ? max_pfn_local : MAX_DOMAIN_PAGES);
	if (extra_pages > cap)
		extra_pages = cap;

	/* RAM below mem_end as it is; above it, extra memory while there is some to give. */
	for (u32 i = 0; i < xen_e820_map_entries; i++) {
		phys_addr_t addr = xen_e820_map[i].addr;
		phys_addr_t size = xen_e820_map[i].size;
		const u32 type = xen_e820_map[i].type;

		while (size) {
			phys_addr_t chunk_size = size;
			if (type == E820_RAM) {
				if (addr < mem_end) {
					if (chunk_size > mem_end - addr)
						chunk_size = mem_end - addr;
				} else if (extra_pages) {
					if (chunk_size > PFN_PHYS(extra_pages))
						chunk_size = PFN_PHYS(extra_pages);
					const unsigned long pfn_s = PFN_UP(addr);
					const unsigned long n_pfns = PFN_DOWN(addr + chunk_size) - pfn_s;
					extra_pages -= n_pfns;
					xen_add_extra_mem(pfn_s, n_pfns);
					xen_max_p2m_pfn = pfn_s + n_pfns;
				} else {
					break;
				}
			}
			xen_align_and_add_e820_region(addr, chunk_size, (int)type);
			addr += chunk_size;
			size -= chunk_size;
		}
	}

	/* Everything above the map is not RAM. */
	const struct e820entry &last = xen_e820_map[xen_e820_map_entries - 1];
	(void)set_phys_range_identity(PFN_UP(last.addr + last.size), ~0UL);

	/* The legacy video and ROM area. */
	e820_add_region(ISA_START_ADDRESS, ISA_END_ADDRESS - ISA_START_ADDRESS, E820_RESERVED);
	(void)sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map);

	/* Xen loaded the kernel: it must be RAM in Xen's own map. */
	if (xen_is_e820_reserved(__pa_symbol(_text), __pa_symbol(__bss_stop) - __pa_symbol(_text))) {
		xen_raw_console_write("Xen hypervisor allocated kernel memory conflicts with E820 map\n");
		BUG();
	}
	xen_pt_check_e820();

	xen_reserve_xen_mfnlist();

	/* An initial RAM disk in a reserved range moves to free RAM. */
	phys_addr_t start = boot_params.hdr.ramdisk_image;
	const phys_addr_t size = boot_params.hdr.ramdisk_size;
	if (xen_is_e820_reserved(start, size)) {
		const phys_addr_t new_area = xen_find_free_area(size);
		if (!new_area) {
			xen_raw_console_write("Can't find new memory area for initrd needed due to E820 map conflict\n");
			BUG();
		}
		xen_phys_memcpy(new_area, start, size);
		pr_info("initrd moved from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
			(unsigned long long)start, (unsigned long long)(start + size),
			(unsigned long long)new_area, (unsigned long long)(new_area + size));
		memblock_free(start, size);
		boot_params.hdr.ramdisk_image = (u32)new_area;
		boot_params.ext_ramdisk_image = (u32)(new_area >> 32);
	}

	(void)xen_foreach_remap_area(max_pfn_local, xen_set_identity_and_remap_chunk);
	pr_info("Released %ld page(s)\n", xen_released_pages);
	return "Xen";
}

extern "C" const char *__init xen_auto_xlated_memory_setup(void)
{
	struct xen_memory_map memmap;

	memmap.nr_entries = E820MAX;
	memmap.buffer = xen_e820_map;
	const long rc = HYPERVISOR_memory_op(XENMEM_memory_map, &memmap);
	if (rc < 0)
		panic("No memory map (%d)\n", (int)rc);
	xen_e820_map_entries = memmap.nr_entries;
	(void)sanitize_e820_map(xen_e820_map, E820MAX, &xen_e820_map_entries);
	for (u32 i = 0; i < xen_e820_map_entries; i++)
		e820_add_region(xen_e820_map[i].addr, xen_e820_map[i].size, (int)xen_e820_map[i].type);

	/* No p2m is used. */
	xen_start_info->mfn_list = 0;
	xen_start_info->first_p2m_pfn = 0;
	xen_start_info->nr_p2m_frames = 0;
	return "Xen";
}

/* Xen enters these with events masked, as the processor's own entries would run with interrupts off. */
static int register_callback(u16 type, void (*func)(void))
{
	struct callback_register callback = {};
	callback.type = type;
	callback.flags = CALLBACKF_mask_events;
	callback.address = (unsigned long)func;
	return (int)HYPERVISOR_callback_op(CALLBACKOP_register, &callback);
}

extern "C" void xen_enable_sysenter(void)
{
	if (!boot_cpu_has(X86_FEATURE_SYSENTER32))
		return;
	if (register_callback(CALLBACKTYPE_sysenter, xen_sysenter_target))
		setup_clear_cpu_cap(X86_FEATURE_SYSENTER32);
}

extern "C" void xen_enable_syscall(void)
{
	const int ret = register_callback(CALLBACKTYPE_syscall, xen_syscall_target);
	if (ret)
		pr_err("Failed to set syscall callback: %d\n", ret);

	if (!boot_cpu_has(X86_FEATURE_SYSCALL32))
		return;
	if (register_callback(CALLBACKTYPE_syscall32, xen_syscall32_target))
		setup_clear_cpu_cap(X86_FEATURE_SYSCALL32);
}

static void __init xen_pvmmu_arch_setup(void)
{
	(void)HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_4gb_segments);
	(void)HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_writable_pagetables);
	(void)HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_pae_extended_cr3);

	if (register_callback(CALLBACKTYPE_event, xen_hypervisor_callback) ||
	    register_callback(CALLBACKTYPE_failsafe, xen_failsafe_callback))
		BUG();

	xen_enable_sysenter();
	xen_enable_syscall();
}

extern "C" void __init xen_arch_setup(void)
{
	(void)xen_panic_handler_init();

	if (!xen_feature(XENFEAT_auto_translated_physmap))
		xen_pvmmu_arch_setup();

	if (!xen_initial_domain()) {
		pr_info("ACPI in unprivileged domain disabled\n");
		disable_acpi();
	}

	memcpy(boot_command_line, xen_start_info->cmd_line,
	       MAX_GUEST_CMDLINE > COMMAND_LINE_SIZE ? COMMAND_LINE_SIZE : MAX_GUEST_CMDLINE);

	/* Xen schedules the vCPUs: idle by halting, at the frequency Xen chose. */
	disable_cpuidle();
	disable_cpufreq();
	WARN_ON(xen_set_default_idle());
	numa_off = 1;
}
