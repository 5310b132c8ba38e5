/*
 * The firmware memory map.
 *
 * The boot loader hands over the firmware's list of typed physical ranges. Firmware lists are
 * unsorted, overlapping and sometimes contradictory, so everything here funnels through
 * sanitize_e820_map(), which rebuilds the list sorted, without overlaps, with equal neighbours
 * merged. Two tables are kept: e820 is the working map that options and early code edit;
 * e820_saved is the map as the firmware gave it (plus early kernel reservations), which is
 * what a kexec'd kernel or hibernation image must see.
 *
 * All editing happens on the boot processor before the others start, so nothing here locks.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/firmware-map.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/sort.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/early_ioremap.h>

#include <varno/cmdline.h>

/*
 * Start-up fills these full-sized tables; e820_reallocate_tables moves both maps to exactly
 * sized heap copies before init memory is freed, and nothing adds entries after that.
 */
static struct e820map initial_e820 __initdata;
static struct e820map initial_e820_saved __initdata;

struct e820map *e820 __refdata = &initial_e820;
struct e820map *e820_saved __refdata = &initial_e820_saved;

/* Start of the address window handed to PCI for BARs the firmware left unassigned. */
unsigned long pci_mem_start;

/* Set when "mem=" or "memmap=" edited the map, so the result is checked and printed. */
int userdef __initdata;

/* 2^34 frames: the 46-bit physical address limit of this architecture. */
#define MAX_ARCH_PFN (1UL << (46 - PAGE_SHIFT))
/* Top of conventional memory below the EBDA in the legacy fallback map: 636 KiB. */
#define LOWMEMSIZE 0x9f000UL
#define MAX_GAP_END 0x100000000ULL

int e820_any_mapped(u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *ei = &e820->map[i];

		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		return 1;
	}
	return 0;
}

/*
 * Relies on the map being sorted: each entry that reaches the still-uncovered start pushes it
 * forward, so a gap leaves the start behind for good.
 */
int __init e820_all_mapped(u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *ei = &e820->map[i];

		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		if (ei->addr <= start)
			start = ei->addr + ei->size;
		if (start >= end)
			return 1;
	}
	return 0;
}

void __init __e820_add_region(struct e820map *e820x, u64 start, u64 size, int type)
{
	u32 x = e820x->nr_map;

	if (x >= ARRAY_SIZE(e820x->map)) {
		printk(KERN_ERR "e820: too many entries; ignoring [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)(start + size - 1));
		return;
	}
	e820x->map[x].addr = start;
	e820x->map[x].size = size;
	e820x->map[x].type = type;
	e820x->nr_map++;
}

void __init e820_add_region(u64 start, u64 size, int type)
{
	__e820_add_region(e820, start, size, type);
}

void __init e820_print_type(u32 type)
{
	switch (type) {
	case E820_RAM:
	case E820_RESERVED_KERN:
		printk(KERN_CONT "usable");
		break;
	case E820_RESERVED:
		printk(KERN_CONT "reserved");
		break;
	case E820_ACPI:
		printk(KERN_CONT "ACPI data");
		break;
	case E820_NVS:
		printk(KERN_CONT "ACPI NVS");
		break;
	case E820_UNUSABLE:
		printk(KERN_CONT "unusable");
		break;
	case E820_PMEM:
	case E820_PRAM:
		printk(KERN_CONT "persistent (type %u)", type);
		break;
	default:
		printk(KERN_CONT "type %u", type);
		break;
	}
}

void __init e820_print_map(const char *who)
{
	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *ei = &e820->map[i];

		printk(KERN_INFO "%s: [mem %#018Lx-%#018Lx] ", who, (unsigned long long)ei->addr,
		       (unsigned long long)(ei->addr + ei->size - 1));
		e820_print_type(ei->type);
		printk(KERN_CONT "\n");
	}
}

const char *e820_type_to_string(int e820_type)
{
	switch (e820_type) {
	case E820_RESERVED_KERN:
	case E820_RAM:
		return "System RAM";
	case E820_ACPI:
		return "ACPI Tables";
	case E820_NVS:
		return "ACPI Non-volatile Storage";
	case E820_UNUSABLE:
		return "Unusable memory";
	case E820_PRAM:
		return "Persistent Memory (legacy)";
	case E820_PMEM:
		return "Persistent Memory";
	default:
		return "reserved";
	}
}

/*
 * Sanitising.
 *
 * Every non-empty entry contributes two change points, its start and its end. Walking them in
 * address order while tracking which entries cover the current address, the type in force is
 * the largest type number among them: ordinary RAM (1) yields to every kind of reservation, so
 * a firmware that describes a hole twice never gets it handed out as RAM. A new output range
 * starts whenever the type in force changes, which both splits overlaps and merges equal
 * neighbours. Legacy persistent-memory ranges (12) are each a separate device and are never
 * merged, so they restart at every change point.
 */
struct change_member {
	struct e820entry *pbios;	/* the entry this point belongs to */
	unsigned long long addr;	/* where it starts or ends */
};

static struct change_member change_point_list[2 * E820_X_MAX] __initdata;
static struct change_member *change_point[2 * E820_X_MAX] __initdata;
static struct e820entry *overlap_list[E820_X_MAX] __initdata;
static struct e820entry new_bios[E820_X_MAX] __initdata;

static bool __init is_start_point(const struct change_member *cp)
{
	return cp->addr == cp->pbios->addr;
}

/* Address order; at one address starts come first so touching ranges overlap for an instant. */
static int __init cpcompare(const void *a, const void *b)
{
	const struct change_member *ap = *(struct change_member *const *)a;
	const struct change_member *bp = *(struct change_member *const *)b;

	if (ap->addr != bp->addr)
		return ap->addr > bp->addr ? 1 : -1;
	return (int)!is_start_point(ap) - (int)!is_start_point(bp);
}

int __init sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
	u32 old_nr = *pnr_map;

	/* Nothing to resolve with a single entry, and an empty map is no map at all. */
	if (old_nr < 2)
		return -1;

	BUG_ON(old_nr > (u32)max_nr_map);

	/* A range that wraps past the top of the address space has no meaningful end. */
	for (u32 i = 0; i < old_nr; i++)
		if (biosmap[i].addr + biosmap[i].size < biosmap[i].addr)
			return -1;

	u32 chg_nr = 0;
	for (u32 i = 0; i < old_nr; i++) {
		if (biosmap[i].size == 0)
			continue;
		change_point[chg_nr] = &change_point_list[chg_nr];
		change_point[chg_nr]->addr = biosmap[i].addr;
		change_point[chg_nr++]->pbios = &biosmap[i];
		change_point[chg_nr] = &change_point_list[chg_nr];
		change_point[chg_nr]->addr = biosmap[i].addr + biosmap[i].size;
		change_point[chg_nr++]->pbios = &biosmap[i];
	}

	sort(change_point, chg_nr, sizeof(*change_point), cpcompare, nullptr);

	u32 overlap_entries = 0;
	u32 new_bios_entry = 0;
	u32 last_type = 0;
	unsigned long long last_addr = 0;

	for (u32 chgidx = 0; chgidx < chg_nr; chgidx++) {
		struct change_member *cp = change_point[chgidx];

		if (is_start_point(cp)) {
			overlap_list[overlap_entries++] = cp->pbios;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->pbios) {
					overlap_list[i] = overlap_list[--overlap_entries];
					break;
				}
			}
		}

		u32 current_type = 0;
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type || current_type == E820_PRAM) {
			if (last_type != 0) {
				new_bios[new_bios_entry].size = cp->addr - last_addr;
				if (new_bios[new_bios_entry].size != 0)
					if (++new_bios_entry >= (u32)max_nr_map)
						break;
			}
			if (current_type != 0) {
				new_bios[new_bios_entry].addr = cp->addr;
				new_bios[new_bios_entry].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(biosmap, new_bios, new_bios_entry * sizeof(struct e820entry));
	*pnr_map = new_bios_entry;
	return 0;
}

int __init __append_e820_map(struct e820entry *biosmap, int nr_map)
{
	while (nr_map) {
		u64 start = biosmap->addr;
		u64 size = biosmap->size;
		u64 end = start + size - 1;
		u32 type = biosmap->type;

		if (start > end && likely(size))
			return -1;

		e820_add_region(start, size, type);
		biosmap++;
		nr_map--;
	}
	return 0;
}

/* A firmware map of fewer than two entries is not trusted; the legacy size fields are used. */
static int __init append_e820_map(struct e820entry *biosmap, int nr_map)
{
	if (nr_map < 2)
		return -1;
	return __append_e820_map(biosmap, nr_map);
}

/* Keep start + size representable so the range end can be computed without wrapping. */
static u64 __init clamp_range_size(u64 start, u64 size)
{
	if (size > (ULLONG_MAX - start))
		size = ULLONG_MAX - start;
	return size;
}

u64 __init __e820_update_range(struct e820map *e820x, u64 start, u64 size, unsigned old_type,
			       unsigned new_type)
{
	u64 real_updated_size = 0;

	BUG_ON(old_type == new_type);

	size = clamp_range_size(start, size);
	u64 end = start + size;
	printk(KERN_DEBUG "e820: update [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
	       (unsigned long long)(end - 1));
	e820_print_type(old_type);
	printk(KERN_CONT " ==> ");
	e820_print_type(new_type);
	printk(KERN_CONT "\n");

	/* nr_map is re-read on purpose: pieces appended below are walked too. */
	for (u32 i = 0; i < e820x->nr_map; i++) {
		struct e820entry *ei = &e820x->map[i];

		if (ei->type != old_type)
			continue;

		u64 ei_end = ei->addr + ei->size;

		if (ei->addr >= start && ei_end <= end) {
			ei->type = new_type;
			real_updated_size += ei->size;
			continue;
		}

		if (ei->addr < start && ei_end > end) {
			__e820_add_region(e820x, start, size, new_type);
			__e820_add_region(e820x, end, ei_end - end, ei->type);
			ei->size = start - ei->addr;
			real_updated_size += size;
			continue;
		}

		u64 final_start = max(start, ei->addr);
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;

		__e820_add_region(e820x, final_start, final_end - final_start, new_type);
		real_updated_size += final_end - final_start;

		ei->size -= final_end - final_start;
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_updated_size;
}

u64 __init e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
	return __e820_update_range(e820, start, size, old_type, new_type);
}

u64 __init e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype)
{
	u64 real_removed_size = 0;

	size = clamp_range_size(start, size);
	u64 end = start + size;
	printk(KERN_DEBUG "e820: remove [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
	       (unsigned long long)(end - 1));
	if (checktype)
		e820_print_type(old_type);
	printk(KERN_CONT "\n");

	for (u32 i = 0; i < e820->nr_map; i++) {
		struct e820entry *ei = &e820->map[i];

		if (checktype && ei->type != old_type)
			continue;

		u64 ei_end = ei->addr + ei->size;

		/* Emptied entries stay in place until the next sanitise drops them. */
		if (ei->addr >= start && ei_end <= end) {
			real_removed_size += ei->size;
			memset(ei, 0, sizeof(*ei));
			continue;
		}

		if (ei->addr < start && ei_end > end) {
			e820_add_region(end, ei_end - end, ei->type);
			ei->size = start - ei->addr;
			real_removed_size += size;
			continue;
		}

		u64 final_start = max(start, ei->addr);
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;

		ei->size -= final_end - final_start;
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_removed_size;
}

void __init update_e820(void)
{
	if (sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map))
		return;
	printk(KERN_INFO "e820: modified physical RAM map:\n");
	e820_print_map("modified");
}

/*
 * Scan downwards from the ceiling for the largest hole between entries. Ties go to the lower
 * hole, which leaves the top of the 32-bit space to fixed firmware and chipset ranges.
 */
int __init e820_search_gap(unsigned long *gapstart, unsigned long *gapsize,
			   unsigned long start_addr, unsigned long long end_addr)
{
	unsigned long long last;
	int found = 0;

	last = (end_addr && end_addr < MAX_GAP_END) ? end_addr : MAX_GAP_END;

	for (u32 i = e820->nr_map; i-- > 0;) {
		unsigned long long start = e820->map[i].addr;
		unsigned long long end = start + e820->map[i].size;

		if (end < start_addr)
			continue;

		if (last > end) {
			unsigned long gap = last - end;

			if (gap >= *gapsize) {
				*gapsize = gap;
				*gapstart = end;
				found = 1;
			}
		}
		if (start < last)
			last = start;
	}
	return found;
}

void __init e820_setup_gap(void)
{
	unsigned long gapstart = 0x10000000;
	unsigned long gapsize = 0x400000;

	if (!e820_search_gap(&gapstart, &gapsize, 0, MAX_GAP_END)) {
		gapstart = (max_pfn << PAGE_SHIFT) + 1024 * 1024;
		printk(KERN_ERR "e820: cannot find a gap in the 32bit address range\n"
				"e820: PCI devices with unassigned 32bit BARs may break!\n");
	}

	pci_mem_start = gapstart;

	printk(KERN_INFO "e820: [mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
	       gapstart + gapsize - 1);
}

/*
 * The highest RAM frame below limit_pfn. A RAM range that straddles the limit means all memory
 * up to the limit is present, so the limit itself is the answer.
 */
static unsigned long __init e820_end_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0;
	unsigned long max_arch_pfn = MAX_ARCH_PFN;

	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *ei = &e820->map[i];

		if (ei->type != E820_RAM)
			continue;

		unsigned long start_pfn = ei->addr >> PAGE_SHIFT;
		unsigned long end_pfn = (ei->addr + ei->size) >> PAGE_SHIFT;

		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}

	if (last_pfn > max_arch_pfn)
		last_pfn = max_arch_pfn;

	printk(KERN_INFO "e820: last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, max_arch_pfn);
	return last_pfn;
}

unsigned long __init e820_end_of_ram_pfn(void)
{
	return e820_end_pfn(MAX_ARCH_PFN);
}

unsigned long __init e820_end_of_low_ram_pfn(void)
{
	return e820_end_pfn(1UL << (32 - PAGE_SHIFT));
}

int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;

	if (!strcmp(p, "nopentium")) {
		printk(KERN_WARNING "mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}

	userdef = 1;
	u64 mem_size = memparse(p, &p);
	if (mem_size == 0)
		return -EINVAL;

	e820_remove_range(mem_size, ULLONG_MAX - mem_size, E820_RAM, 1);
	return 0;
}
early_param("mem", parse_memopt);

/*
 * RAM declared with "memmap=size@start" is taken only where the firmware map has an entry of
 * some kind: the firmware knows what memory the machine has, and RAM declared where it reports
 * nothing (beyond its end, or in a hole) would hand the allocators addresses that read back
 * nothing. Re-declaring reserved low memory as RAM after "exactmap" stays possible.
 */
static void __init e820_add_user_ram(u64 start, u64 size)
{
	u64 end = start + size < start ? ULLONG_MAX : start + size;
	u64 cursor = start;

	for (u32 i = 0; i < e820_saved->nr_map && cursor < end; i++) {
		const struct e820entry *ei = &e820_saved->map[i];
		u64 ei_end = ei->addr + ei->size;

		if (ei_end <= cursor || ei->addr >= end)
			continue;
		if (ei->addr > cursor)
			printk(KERN_WARNING "e820: memmap=: [mem %#018Lx-%#018Lx] is not in the firmware map, not added as RAM\n",
			       (unsigned long long)cursor, (unsigned long long)(ei->addr - 1));
		u64 from = ei->addr > cursor ? ei->addr : cursor;
		u64 to = ei_end < end ? ei_end : end;

		e820_add_region(from, to - from, E820_RAM);
		cursor = to;
	}
	if (cursor < end)
		printk(KERN_WARNING "e820: memmap=: [mem %#018Lx-%#018Lx] is not in the firmware map, not added as RAM\n",
		       (unsigned long long)cursor, (unsigned long long)(end - 1));
}

/* One piece of "memmap=": a malformed piece is reported and changes nothing. */
static int __init parse_memmap_one(char *p)
{
	const char *piece = p;

	if (!strncmp(p, "exactmap", 8)) {
		/* A crash kernel still needs to know how much memory the crashed one had. */
		saved_max_pfn = e820_end_of_ram_pfn();
		e820->nr_map = 0;
		userdef = 1;
		return 0;
	}
	if (!*p)
		return -EINVAL;

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	if (p == oldp) {
		printk(KERN_WARNING "e820: memmap=%s ignored: no size\n", piece);
		return -EINVAL;
	}

	char kind = *p;
	u64 start_at = 0;
	if (kind == '\0') {
		/* A limit of 0 would remove every byte of RAM. */
		if (mem_size == 0) {
			printk(KERN_WARNING "e820: memmap=%s ignored: a limit of 0 leaves no RAM\n", piece);
			return -EINVAL;
		}
	} else if (kind == '@' || kind == '#' || kind == '$' || kind == '!') {
		oldp = p + 1;
		start_at = memparse(oldp, &p);
		if (p == oldp) {
			printk(KERN_WARNING "e820: memmap=%s ignored: no start address after '%c'\n",
			       piece, kind);
			return -EINVAL;
		}
		if (*p) {
			printk(KERN_WARNING "e820: memmap=%s ignored: unexpected '%s' after the start address\n",
			       piece, p);
			return -EINVAL;
		}
	} else {
		printk(KERN_WARNING "e820: memmap=%s ignored: '%c' is none of @ # $ !\n", piece, kind);
		return -EINVAL;
	}

	/* A range reaching past the top of the address space ends there, as for RAM. */
	if (kind != '\0')
		mem_size = clamp_range_size(start_at, mem_size);

	userdef = 1;
	switch (kind) {
	case '@':
		e820_add_user_ram(start_at, mem_size);
		break;
	case '#':
		e820_add_region(start_at, mem_size, E820_ACPI);
		break;
	case '$':
		e820_add_region(start_at, mem_size, E820_RESERVED);
		break;
	case '!':
		e820_add_region(start_at, mem_size, E820_PRAM);
		break;
	default:
		e820_remove_range(mem_size, ULLONG_MAX - mem_size, E820_RAM, 1);
		break;
	}
	return 0;
}

/* A bad piece is skipped; the rest of the list still applies. */
int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');

		if (k)
			*k++ = '\0';

		parse_memmap_one(str);
		str = k;
	}
	return 0;
}
early_param("memmap", parse_memmap_opt);

void __init finish_e820_parsing(void)
{
	if (!userdef)
		return;

	if (sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map) < 0) {
		/* The log may not reach any console yet, so say it on the early one first. */
		early_printk("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}

	printk(KERN_INFO "e820: user-defined physical RAM map:\n");
	e820_print_map("user");
}

__init const char *default_machine_specific_memory_setup(void)
{
	const char *who = "BIOS-e820";
	u32 new_nr = boot_params.e820_entries;

	/* The loader's table is repaired in place, so later readers of boot_params see it sorted. */
	sanitize_e820_map(boot_params.e820_map, ARRAY_SIZE(boot_params.e820_map), &new_nr);
	boot_params.e820_entries = new_nr;

	if (append_e820_map(boot_params.e820_map, boot_params.e820_entries) < 0) {
		u64 mem_size;

		/* Older firmware calls: pick whichever reports more memory above 1 MiB. */
		if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}

		e820->nr_map = 0;
		e820_add_region(0, LOWMEMSIZE, E820_RAM);
		e820_add_region(HIGH_MEMORY, mem_size << 10, E820_RAM);
	}

	return who;
}

/*
 * The firmware map as the kernel found it is kept in e820_saved before any option or quirk
 * edits e820.
 */
void __init setup_memory_map(void)
{
	const char *who = x86_init.resources.memory_setup();

	memcpy(e820_saved, e820, sizeof(struct e820map));
	printk(KERN_INFO "e820: BIOS-provided physical RAM map:\n");
	e820_print_map(who);
}

/*
 * The loader passes maps longer than the zero page can hold as a setup_data record, read
 * through a temporary early mapping. The record's own len is the loader's word only: entries
 * are read from within the data_len bytes the caller found, and no more than the map can hold
 * (the early mapping window is far smaller than a 32-bit length, and entries past the map's
 * capacity would be dropped anyway).
 */
void __init parse_e820_ext(u64 phys_addr, u32 data_len)
{
	if (data_len < sizeof(struct setup_data))
		return;

	auto *hdr = static_cast<struct setup_data *>(early_memremap(phys_addr, sizeof(struct setup_data)));
	if (!hdr)
		return;
	u32 payload = min(hdr->len, data_len - (u32)sizeof(struct setup_data));
	early_memunmap(hdr, sizeof(struct setup_data));

	u32 entries = payload / sizeof(struct e820entry);
	if (entries > E820_X_MAX) {
		printk(KERN_ERR "e820: too many entries; ignoring %u of the extended map\n",
		       entries - E820_X_MAX);
		entries = E820_X_MAX;
	}
	u32 map_len = sizeof(struct setup_data) + entries * sizeof(struct e820entry);
	auto *sdata = static_cast<struct setup_data *>(early_memremap(phys_addr, map_len));
	if (!sdata)
		return;
	struct e820entry *extmap = reinterpret_cast<struct e820entry *>(sdata->data);

	__append_e820_map(extmap, entries);
	sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map);
	early_memunmap(sdata, map_len);

	printk(KERN_INFO "e820: extended physical RAM map:\n");
	e820_print_map("extended");
}

/* Boot memory learns about RAM only from here; partial pages at range edges are unusable. */
void __init memblock_x86_fill(void)
{
	/* Firmware maps can have more ranges than boot memory's static tables hold. */
	memblock_allow_resize();

	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *ei = &e820->map[i];

		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
			continue;
		memblock_add(ei->addr, ei->size);
	}

	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

/*
 * For allocations made before the memory map is final that must also stay out of a kexec'd
 * kernel's or a hibernation image's idea of free RAM: mark them in e820_saved too.
 */
u64 __init early_reserve_e820(u64 size, u64 align)
{
	u64 addr = __memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ANYWHERE);

	if (addr) {
		__e820_update_range(e820_saved, addr, size, E820_RAM, E820_RESERVED);
		printk(KERN_INFO "e820: update e820_saved for early_reserve_e820\n");
		sanitize_e820_map(e820_saved->map, ARRAY_SIZE(e820_saved->map), &e820_saved->nr_map);
	}
	return addr;
}


static unsigned long __init e820_type_to_iores_desc(u32 type)
{
	switch (type) {
	case E820_ACPI:
		return IORES_DESC_ACPI_TABLES;
	case E820_NVS:
		return IORES_DESC_ACPI_NV_STORAGE;
	case E820_PMEM:
		return IORES_DESC_PERSISTENT_MEMORY;
	case E820_PRAM:
		return IORES_DESC_PERSISTENT_MEMORY_LEGACY;
	default:
		return IORES_DESC_NONE;
	}
}

/*
 * Reserved and persistent-memory ranges above 1 MiB often hold PCI BARs the firmware placed
 * there; claiming them now would make those devices' own claims fail, so they wait until the
 * PCI resource survey has run.
 */
static bool __init do_mark_busy(u32 type, const struct resource *res)
{
	if (res->start < (1ULL << 20))
		return true;

	switch (type) {
	case E820_RESERVED:
	case E820_PRAM:
	case E820_PMEM:
		return false;
	default:
		return true;
	}
}

/* One resource per e820 entry, in e820 order; e820_reserve_resources_late finishes the job. */
static struct resource *e820_res __initdata;

void __init e820_reserve_resources(void)
{
	struct resource *res;

	/* 64 bytes: a cache line, so neighbouring nodes are not written from two places at once. */
	res = static_cast<struct resource *>(
		memblock_virt_alloc(sizeof(struct resource) * e820->nr_map, 64));
	e820_res = res;
	for (u32 i = 0; i < e820->nr_map; i++, res++) {
		const struct e820entry *ei = &e820->map[i];
		u64 end = ei->addr + ei->size - 1;

		res->name = e820_type_to_string(ei->type);
		res->start = ei->addr;
		res->end = end;
		res->flags = IORES_F_MEM;
		if (ei->type == E820_RAM || ei->type == E820_RESERVED_KERN)
			res->flags |= IORES_F_SYSRAM;
		res->desc = e820_type_to_iores_desc(ei->type);

		if (do_mark_busy(ei->type, res)) {
			res->flags |= IORES_F_BUSY;
			insert_resource(&iomem_resource, res);
		}
	}

	for (u32 i = 0; i < e820_saved->nr_map; i++) {
		const struct e820entry *entry = &e820_saved->map[i];

		firmware_map_add_early(entry->addr, entry->addr + entry->size,
				       e820_type_to_string(entry->type));
	}
}

/* How far past the end of a RAM range the "RAM buffer" extends. */
static unsigned long __init ram_alignment(resource_size_t pos)
{
	unsigned long mb = pos >> 20;

	/* To 64 KiB in the first megabyte */
	if (!mb)
		return 64 * 1024;
	/* To 1 MiB in the first 16 MiB */
	if (mb < 16)
		return 1024 * 1024;
	/* To 64 MiB for anything above that */
	return 64 * 1024 * 1024;
}

void __init e820_reserve_resources_late(void)
{
	struct resource *res = e820_res;

	for (u32 i = 0; i < e820->nr_map; i++, res++) {
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);
	}

	/*
	 * The chip set may decode a little past the end of RAM; keep PCI from placing BARs right
	 * behind it.
	 */
	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *entry = &e820->map[i];
		u64 start, end;

		if (entry->type != E820_RAM)
			continue;
		start = entry->addr + entry->size;
		end = ((start + ram_alignment(start) - 1) & ~(u64)(ram_alignment(start) - 1)) - 1;
		if (start >= end)
			continue;
		printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)end);
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

static struct e820map *__init e820_table_copy(const struct e820map *from)
{
	size_t size = __builtin_offsetof(struct e820map, map) + sizeof(struct e820entry) * from->nr_map;
	auto *n = static_cast<struct e820map *>(kmalloc(size, GFP_KERNEL));

	BUG_ON(!n);
	memcpy(n, from, size);
	return n;
}

void __init e820_reallocate_tables(void)
{
	e820 = e820_table_copy(e820);
	e820_saved = e820_table_copy(e820_saved);
}

/*
 * FIXME: not built yet, each waiting for the subsystem it feeds:
 *  - memblock_find_dma_reserve: needs boot memory's range iterators and set_dma_reserve.
 *  - e820_mark_nvs_memory: needs the ACPI NVS saver.
 */

/*
 * Firmware ranges and holes below limit_pfn: a hibernation image neither
 * saves nor restores them.
 */
void __init e820_mark_nosave_regions(unsigned long limit_pfn)
{
	unsigned long pfn = 0;

	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *ei = &e820->map[i];

		if (pfn < PFN_UP(ei->addr))
			register_nosave_region(pfn, PFN_UP(ei->addr));
		pfn = PFN_DOWN(ei->addr + ei->size);
		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
			register_nosave_region(PFN_UP(ei->addr), pfn);
		if (pfn >= limit_pfn)
			break;
	}
}
