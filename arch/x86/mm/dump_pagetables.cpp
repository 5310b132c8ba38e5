/*
 * The page-table dump and the W+X check. The walk reads the tables without
 * locks: it runs on the kernel's tables at start-up, or on tables its caller
 * keeps stable.
 */
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptdump.h>

struct addr_marker address_markers[] = {
	{ 0, "User Space", 0 },
	{ 0x8000000000000000UL, "Kernel Space", 0 },
	{ 0 /* page_offset_base */, "Low Kernel Mapping", 0 },
	{ 0 /* vmalloc_base */, "vmalloc() Area", 0 },
	{ 0 /* vmemmap_base */, "Vmemmap", 0 },
	{ 0xffffff0000000000UL, "ESPfix Area", 16 },
	{ 0xffffffef00000000UL, "EFI Runtime Services", 0 },
	{ 0xffffffff80000000UL, "High Kernel Mapping", 0 },
	{ 0xffffffffc0000000UL, "Modules", 0 },
	{ 0xffffffffff000000UL, "End Modules", 0 },
	{ ~0UL, nullptr, 0 },
};

namespace {

constexpr unsigned long PTE_LEVEL_MULT = PAGE_SIZE;
constexpr unsigned long PMD_LEVEL_MULT = PTRS_PER_PTE * PTE_LEVEL_MULT;
constexpr unsigned long PUD_LEVEL_MULT = PTRS_PER_PMD * PMD_LEVEL_MULT;
constexpr unsigned long PGD_LEVEL_MULT = PTRS_PER_PUD * PUD_LEVEL_MULT;

const char *const level_name[] = { "cr3", "pgd", "pud", "pmd", "pte" };
const char units[] = "BKMGTPE";

/* Addresses are 48 bits wide: the upper half is the sign extension of bit 47. */
unsigned long normalize_addr(unsigned long u)
{
	return (unsigned long)((long)(u << 16) >> 16);
}

/* The first piece of a line: at information level in the log, or into the file. */
__printf(3, 4) void dump_printf(struct seq_file *m, bool dmsg, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	if (dmsg) {
		struct va_format vaf = { fmt, &args };
		printk(KERN_INFO "%pV", &vaf);
	} else if (m) {
		seq_vprintf(m, fmt, args);
	}
	va_end(args);
}

/* The following pieces of a line. */
__printf(3, 4) void dump_cont_printf(struct seq_file *m, bool dmsg, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	if (dmsg) {
		struct va_format vaf = { fmt, &args };
		printk(KERN_CONT "%pV", &vaf);
	} else if (m) {
		seq_vprintf(m, fmt, args);
	}
	va_end(args);
}

void print_prot(struct seq_file *m, pgprot_t prot, int level, bool dmsg)
{
	const pgprotval_t pr = pgprot_val(prot);

	if (!pr) {
		dump_cont_printf(m, dmsg, "                              ");
	} else {
		dump_cont_printf(m, dmsg, (pr & _PAGE_USER) ? "USR " : "    ");
		dump_cont_printf(m, dmsg, (pr & _PAGE_RW) ? "RW " : "ro ");
		dump_cont_printf(m, dmsg, (pr & _PAGE_PWT) ? "PWT " : "    ");
		dump_cont_printf(m, dmsg, (pr & _PAGE_PCD) ? "PCD " : "    ");
		/* Bit 7 is the page size above the pte level and the PAT bit at it. */
		dump_cont_printf(m, dmsg, (level <= 3 && (pr & _PAGE_PSE)) ? "PSE " : "    ");
		const bool pat = (level == 4 && (pr & _PAGE_PAT)) ||
				 ((level == 2 || level == 3) && (pr & _PAGE_PAT_LARGE));
		dump_cont_printf(m, dmsg, pat ? "PAT " : "    ");
		dump_cont_printf(m, dmsg, (pr & _PAGE_GLOBAL) ? "GLB " : "    ");
		dump_cont_printf(m, dmsg, (pr & _PAGE_NX) ? "NX " : "x  ");
	}
	dump_cont_printf(m, dmsg, "%s\n", level_name[level]);
}

bool is_hypervisor_range(unsigned int idx)
{
	/* The 16 top-level slots below the direct map are the hypervisor's. */
	const unsigned int base = (unsigned int)pgd_index(page_offset_base);
	return idx < base && idx + 16 >= base;
}

bool is_wx(pgprotval_t prot)
{
	return (prot & _PAGE_RW) && !(prot & _PAGE_NX);
}

/* A W+X run of pages starting at start: counted, and warned about once per boot. */
void count_wx(struct pg_state *st, unsigned long start, unsigned long pages)
{
	WARN_ONCE(1, "x86/mm: Found insecure W+X mapping at address %p/%pS\n", (void *)start, (void *)start);
	st->wx_pages += pages;
}

/* Whether the lines of the runs that follow in this region print nowhere. */
bool quiet(const struct seq_file *m, const struct pg_state *st)
{
	return (!m && !st->to_dmesg) || (st->marker->max_lines && st->lines >= st->marker->max_lines);
}

/*
 * Where the protection changes in one pte table: entry 0, then every entry
 * whose flags differ from the entry before. Between two such entries
 * note_page only extends the run, unless a region starts there; regions
 * start on 2 MiB boundaries, so none starts inside a table after entry 0.
 * Many pmd entries may share one table (the ESPfix area maps one table
 * 2,048 times): the changes of the last table read are kept for the next
 * entry that points at it.
 */
struct pte_changes {
	const pte_t *table;
	unsigned int count;
	unsigned short index[PTRS_PER_PTE];
	pgprotval_t prot[PTRS_PER_PTE];
	/*
	 * The runs that begin and end inside the table (changes 1 to
	 * count - 2): their writable and executable pages, and the first
	 * such run (0 when there is none).
	 */
	unsigned int inner_wx_pages;
	unsigned int first_inner_wx;
};

/* The walks share it: only one runs at a time. */
struct pte_changes last_changes;
DEFINE_MUTEX(walk_mutex);

const struct pte_changes &changes_of(const pte_t *pte)
{
	struct pte_changes &c = last_changes;

	if (c.table == pte)
		return c;
	c.table = pte;
	c.count = 0;
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++) {
		const pgprotval_t prot = pte_flags(pte[i]);
		if (!c.count || prot != c.prot[c.count - 1]) {
			c.index[c.count] = (unsigned short)i;
			c.prot[c.count] = prot;
			c.count++;
		}
	}
	c.inner_wx_pages = 0;
	c.first_inner_wx = 0;
	for (unsigned int k = 1; k + 1 < c.count; k++) {
		if (!is_wx(c.prot[k]))
			continue;
		c.inner_wx_pages += c.index[k + 1] - c.index[k];
		if (!c.first_inner_wx)
			c.first_inner_wx = k;
	}
	return c;
}

void walk_pte_level(struct seq_file *m, struct pg_state *st, pmd_t pmd, unsigned long base)
{
	const pte_t *pte = (const pte_t *)pmd_page_vaddr(pmd);
	const struct pte_changes &c = changes_of(pte);

	st->current_address = normalize_addr(base);
	note_page(m, st, __pgprot(c.prot[0]), 4);
	if (normalize_addr(base + PMD_LEVEL_MULT - PTE_LEVEL_MULT) >= st->marker[1].start_address) {
		/* A region starts inside the table (only hand-made tables do that): entry by entry. */
		for (unsigned int i = 1; i < PTRS_PER_PTE; i++) {
			st->current_address = normalize_addr(base + i * PTE_LEVEL_MULT);
			note_page(m, st, __pgprot(pte_flags(pte[i])), 4);
		}
		return;
	}
	if (c.count < 2)
		return;
	/* The change that ends the run the table began with (it may have begun before the table). */
	st->current_address = normalize_addr(base + c.index[1] * PTE_LEVEL_MULT);
	note_page(m, st, __pgprot(c.prot[1]), 4);
	if (c.count == 2)
		return;
	if (!quiet(m, st)) {
		for (unsigned int k = 2; k < c.count; k++) {
			st->current_address = normalize_addr(base + c.index[k] * PTE_LEVEL_MULT);
			note_page(m, st, __pgprot(c.prot[k]), 4);
		}
		return;
	}
	/*
	 * None of the remaining runs prints: noting them one by one would
	 * only count their lines and their W+X pages, which the table's
	 * summary already holds (the ESPfix area's shared table has 64 runs).
	 */
	if (st->check_wx && c.inner_wx_pages)
		count_wx(st, normalize_addr(base + c.index[c.first_inner_wx] * PTE_LEVEL_MULT),
			 c.inner_wx_pages);
	st->lines += c.count - 2;
	st->current_address = normalize_addr(base + c.index[c.count - 1] * PTE_LEVEL_MULT);
	st->start_address = st->current_address;
	st->current_prot = __pgprot(c.prot[c.count - 1]);
}

void walk_pmd_level(struct seq_file *m, struct pg_state *st, pud_t pud, unsigned long base)
{
	const pmd_t *pmd = (const pmd_t *)pud_page_vaddr(pud);

	for (unsigned int i = 0; i < PTRS_PER_PMD; i++) {
		st->current_address = normalize_addr(base + i * PMD_LEVEL_MULT);
		if (pmd_none(pmd[i]))
			note_page(m, st, __pgprot(0), 3);
		else if ((pmd_val(pmd[i]) & _PAGE_PSE) || !(pmd_val(pmd[i]) & _PAGE_PRESENT))
			note_page(m, st, __pgprot(pmd_flags(pmd[i])), 3);
		else
			walk_pte_level(m, st, pmd[i], base + i * PMD_LEVEL_MULT);
	}
}

void walk_pud_level(struct seq_file *m, struct pg_state *st, pgd_t pgd, unsigned long base)
{
	const pud_t *pud = (const pud_t *)pgd_page_vaddr(pgd);

	for (unsigned int i = 0; i < PTRS_PER_PUD; i++) {
		st->current_address = normalize_addr(base + i * PUD_LEVEL_MULT);
		if (pud_none(pud[i]))
			note_page(m, st, __pgprot(0), 2);
		else if (pud_large(pud[i]) || !pud_present(pud[i]))
			note_page(m, st, __pgprot(pud_flags(pud[i])), 2);
		else
			walk_pmd_level(m, st, pud[i], base + i * PUD_LEVEL_MULT);
	}
}

} // namespace

extern "C" void note_page(struct seq_file *m, struct pg_state *st, pgprot_t new_prot, int level)
{
	const pgprotval_t prot = pgprot_val(new_prot);
	const pgprotval_t cur = pgprot_val(st->current_prot);

	if (!st->level) {
		/* The first entry opens the first run and the first region. */
		st->current_prot = new_prot;
		st->level = level;
		st->marker = address_markers;
		st->lines = 0;
		dump_printf(m, st->to_dmesg, "---[ %s ]---\n", st->marker->name);
		return;
	}
	if (prot == cur && level == st->level && st->current_address < st->marker[1].start_address)
		return;

	/* The run ends here. */
	if (st->check_wx && is_wx(cur))
		count_wx(st, st->start_address, (st->current_address - st->start_address) / PAGE_SIZE);
	if (!st->marker->max_lines || st->lines < st->marker->max_lines) {
		unsigned long delta = st->current_address - st->start_address;
		unsigned int unit = 0;

		while (!(delta & 1023) && units[unit + 1]) {
			delta >>= 10;
			unit++;
		}
		dump_printf(m, st->to_dmesg, "0x%0*lx-0x%0*lx   ", 16, st->start_address, 16,
			    st->current_address);
		dump_cont_printf(m, st->to_dmesg, "%9lu%c ", delta, units[unit]);
		print_prot(m, st->current_prot, st->level, st->to_dmesg);
	}
	st->lines++;

	if (st->current_address >= st->marker[1].start_address) {
		if (st->marker->max_lines && st->lines > st->marker->max_lines) {
			const unsigned long nskip = st->lines - st->marker->max_lines;
			dump_printf(m, st->to_dmesg, "... %lu entr%s skipped ... \n", nskip,
				    nskip == 1 ? "y" : "ies");
		}
		st->marker++;
		st->lines = 0;
		dump_printf(m, st->to_dmesg, "---[ %s ]---\n", st->marker->name);
	}
	st->start_address = st->current_address;
	st->current_prot = new_prot;
	st->level = level;
}

extern "C" unsigned long ptdump_walk_pgd_level_core(struct seq_file *m, pgd_t *pgd, bool checkwx)
{
	struct pg_state st = {};
	const pgd_t *start = pgd ? pgd : init_level4_pgt;
	MutexGuard guard(walk_mutex);

	last_changes.table = nullptr;

	st.to_dmesg = pgd != nullptr;
	st.check_wx = checkwx;
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		const unsigned long base = i * PGD_LEVEL_MULT;

		st.current_address = normalize_addr(base);
		if (pgd_none(start[i]) || is_hypervisor_range(i))
			note_page(m, &st, __pgprot(0), 1);
		else if (!pgd_present(start[i]))
			note_page(m, &st, __pgprot(pgd_flags(start[i])), 1);
		else
			walk_pud_level(m, &st, start[i], base);
	}
	/* An empty entry past the end closes the last run. */
	st.current_address = normalize_addr(PTRS_PER_PGD * PGD_LEVEL_MULT);
	note_page(m, &st, __pgprot(0), 0);

	if (checkwx) {
		if (st.wx_pages)
			pr_info("x86/mm: Checked W+X mappings: FAILED, %lu W+X pages found.\n", st.wx_pages);
		else
			pr_info("x86/mm: Checked W+X mappings: passed, no W+X pages found.\n");
	}
	return st.wx_pages;
}

extern "C" void ptdump_walk_pgd_level(struct seq_file *m, pgd_t *pgd)
{
	ptdump_walk_pgd_level_core(m, pgd, false);
}
EXPORT_SYMBOL_GPL(ptdump_walk_pgd_level);

extern "C" void ptdump_walk_pgd_level_checkwx(void)
{
	/*
	 * Without no-execute ("noexec=off", or a processor without NX) every
	 * writable page is executable: the check would only count them all.
	 */
	if (!(__supported_pte_mask & _PAGE_NX)) {
		pr_info("x86/mm: Checked W+X mappings: skipped, no-execute protection is not in use.\n");
		return;
	}
	ptdump_walk_pgd_level_core(nullptr, nullptr, true);
}

extern "C" int pt_dump_init(void)
{
	/* The three bases are chosen at boot. */
	address_markers[LOW_KERNEL_NR].start_address = page_offset_base;
	address_markers[VMALLOC_START_NR].start_address = vmalloc_base;
	address_markers[VMEMMAP_START_NR].start_address = vmemmap_base;
	return 0;
}
device_initcall(pt_dump_init);
