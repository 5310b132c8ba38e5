/*
 * Page-table isolation: the shadow tables user code runs on, the boot-time
 * decision whether to use them, and the per-CPU value the exit path ORs into
 * CR3.
 *
 * The shadow kernel half is 256 pud tables made once at start-up and shared
 * by every address space; later kernel mappings only add pmd and pte tables
 * below them, so no pgd entry of the kernel half ever changes after start-up.
 * The shadow tables use 4 KiB ptes only.
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/vmstat.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <asm/kaiser.h>
#include <asm/pgtable.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/set_memory.h>
#include <asm/vsyscall.h>

extern "C" {
int kaiser_enabled = 1;
extern pgd_t init_level4_pgt[];
extern char __entry_text_start[], __entry_text_end[];
extern struct desc_ptr trace_idt_descr, debug_idt_descr;
}

DEFINE_PER_CPU_USER_MAPPED(u64, x86_cr3_pcid_user);

static DEFINE_SPINLOCK(shadow_table_allocation_lock);

/* Shadow table pages: zeroed, never tracked. */
#define KAISER_GFP (GFP_KERNEL | __GFP_NOTRACK | __GFP_ZERO)

/* ---- the boot-time decision ---- */

kaiser_choice kaiser_choose(const char *cmdline, int vendor, bool xen_pv)
{
	char arg[5];

	if (xen_pv)
		return kaiser_choice::off_silent;

	int ret = cmdline_find_option(cmdline, "pti", arg, sizeof(arg));
	bool auto_sel = false;
	if (ret > 0) {
		if (!strncmp(arg, "on", 2))
			return kaiser_choice::on;
		if (!strncmp(arg, "off", 3))
			return kaiser_choice::off;
		auto_sel = !strncmp(arg, "auto", 4);
	}
	if (!auto_sel && cmdline_find_option_bool(cmdline, "nopti"))
		return kaiser_choice::off;
	return vendor == X86_VENDOR_AMD ? kaiser_choice::off : kaiser_choice::on;
}

extern "C" void __init kaiser_check_boottime_disable(void)
{
	kaiser_choice c = kaiser_choose(boot_command_line, boot_cpu_data.x86_vendor,
					boot_cpu_has(X86_FEATURE_XENPV));
	if (c == kaiser_choice::on) {
		setup_force_cpu_cap(X86_FEATURE_KAISER);
		return;
	}
	if (c == kaiser_choice::off)
		pr_info(KAISER_DISABLED_MSG);
	kaiser_enabled = 0;
	setup_clear_cpu_cap(X86_FEATURE_KAISER);
}

/* ---- PCID and the user CR3 ---- */

extern "C" void kaiser_setup_pcid(void)
{
	u64 user_cr3 = KAISER_SHADOW_PGD_OFFSET;

	/* 0 tells the exit path that there is no switch to make. */
	if (!kaiser_enabled)
		user_cr3 = 0;
	else if (boot_cpu_has(X86_FEATURE_PCID))
		user_cr3 = X86_CR3_PCID_USER_NOFLUSH;
	this_cpu_write(x86_cr3_pcid_user, user_cr3);
}

extern "C" void kaiser_flush_tlb_on_return_to_user(void)
{
	/* Without PCID every CR3 write flushes anyway. */
	if (kaiser_enabled && boot_cpu_has(X86_FEATURE_PCID))
		this_cpu_write(x86_cr3_pcid_user, X86_CR3_PCID_USER_FLUSH);
}

/* ---- the shadow tables ---- */

/* The physical address behind a kernel virtual address, from the kernel's own tables; -1 if unmapped. */
static long get_pa_from_mapping(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	BUG_ON(pgd_none(*pgd));

	pud_t *pud = pud_offset(pgd, vaddr);
	if (pud_none(*pud)) {
		WARN_ON_ONCE(1);
		return -1;
	}
	if (pud_large(*pud))
		return (long)((pud_pfn(*pud) << PAGE_SHIFT) | (vaddr & ~PUD_MASK));

	pmd_t *pmd = pmd_offset(pud, vaddr);
	if (pmd_none(*pmd)) {
		WARN_ON_ONCE(1);
		return -1;
	}
	if (pmd_large(*pmd))
		return (long)((pmd_pfn(*pmd) << PAGE_SHIFT) | (vaddr & ~PMD_MASK));

	pte_t *pte = pte_offset_kernel(pmd, vaddr);
	if (pte_none(*pte)) {
		WARN_ON_ONCE(1);
		return -1;
	}
	return (long)((pte_pfn(*pte) << PAGE_SHIFT) | (vaddr & ~PAGE_MASK));
}

/*
 * The shadow pte of a kernel address, building pmd and pte tables on the
 * way. Tables are allocated outside the lock and installed under it only if
 * the slot is still empty.
 */
static pte_t *kaiser_pagetable_walk(unsigned long address, bool user)
{
	pgd_t *pgd = kaiser_shadow_pgd(pgd_offset_k(address));
	unsigned long table_flags = user ? KAISER_USER_TABLE_FLAGS : KAISER_TABLE_FLAGS;

	if (pgd_none(*pgd)) {
		WARN_ONCE(1, "All shadow pgds should have been populated\n");
		return nullptr;
	}
	if (user) {
		/* The vsyscall page: its whole path must allow user access. */
		WRITE_ONCE(pgd->pgd, pgd_val(*pgd) | _PAGE_USER);
	}

	pud_t *pud = pud_offset(pgd, address);
	if (pud_large(*pud)) {
		WARN_ON(1);
		return nullptr;
	}
	if (pud_none(*pud)) {
		unsigned long new_pmd = get_zeroed_page(KAISER_GFP);
		if (!new_pmd)
			return nullptr;
		spin_lock(&shadow_table_allocation_lock);
		if (pud_none(*pud)) {
			set_pud(pud, __pud(table_flags | __pa(new_pmd)));
			inc_zone_page_state(virt_to_page((void *)new_pmd), NR_KAISERTABLE);
			new_pmd = 0;
		}
		spin_unlock(&shadow_table_allocation_lock);
		if (new_pmd)
			free_page(new_pmd);
	}

	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_large(*pmd)) {
		WARN_ON(1);
		return nullptr;
	}
	if (pmd_none(*pmd)) {
		unsigned long new_pte = get_zeroed_page(KAISER_GFP);
		if (!new_pte)
			return nullptr;
		spin_lock(&shadow_table_allocation_lock);
		if (pmd_none(*pmd)) {
			set_pmd(pmd, __pmd(table_flags | __pa(new_pte)));
			inc_zone_page_state(virt_to_page((void *)new_pte), NR_KAISERTABLE);
			new_pte = 0;
		}
		spin_unlock(&shadow_table_allocation_lock);
		if (new_pte)
			free_page(new_pte);
	}
	return pte_offset_kernel(pmd, address);
}

static int kaiser_add_user_map(const void *start_addr, unsigned long size, unsigned long flags)
{
	unsigned long start = (unsigned long)start_addr;
	unsigned long address = start & PAGE_MASK;
	unsigned long end = PAGE_ALIGN(start + size);

	flags &= ~_PAGE_GLOBAL;
	if (!(__supported_pte_mask & _PAGE_NX))
		flags &= ~_PAGE_NX;

	for (; address < end; address += PAGE_SIZE) {
		long target = get_pa_from_mapping(address);
		if (target == -1)
			return -EIO;
		if (flags & _PAGE_USER)
			BUG_ON(address != VSYSCALL_ADDR);

		pte_t *pte = kaiser_pagetable_walk(address, flags & _PAGE_USER);
		if (!pte)
			return -ENOMEM;
		pteval_t want = flags | (unsigned long)target;
		if (pte_none(*pte))
			set_pte(pte, __pte(want));
		else
			WARN_ONCE(pte_val(*pte) != want, "kaiser: %#lx already mapped as %#lx, not %#lx\n",
				  address, (unsigned long)pte_val(*pte), (unsigned long)want);
	}
	return 0;
}

static void kaiser_add_user_map_early(const void *start, unsigned long size, unsigned long flags)
{
	int ret = kaiser_add_user_map(start, size, flags);
	WARN_ON(ret);
}

extern "C" void __init kaiser_init(void)
{
	if (!kaiser_enabled)
		return;

	pgd_t *shadow = kaiser_shadow_pgd(init_level4_pgt);
	for (int i = PTRS_PER_PGD / 2; i < PTRS_PER_PGD; i++) {
		unsigned long pud = get_zeroed_page(GFP_KERNEL);
		if (!pud) {
			WARN_ON(1);
			break;
		}
		/* Counted only once it is in use: a page given back is no shadow table. */
		if (WARN_ON(!pgd_none(shadow[i]))) {
			free_page(pud);
			continue;
		}
		inc_zone_page_state(virt_to_page((void *)pud), NR_KAISERTABLE);
		WRITE_ONCE(shadow[i].pgd, KAISER_TABLE_FLAGS | __pa(pud));
	}

	if (vsyscall_mode != VSYSCALL_NONE)
		kaiser_add_user_map_early((void *)VSYSCALL_ADDR, PAGE_SIZE, vsyscall_pgprot);

	/* What the processor and the entry code touch before CR3 is switched. */
	int cpu;
	/* Each processor's copy of the per-CPU data the entry code needs (the TSS, GDT, stacks, its scratch words). */
	for_each_possible_cpu(cpu)
		kaiser_add_user_map_early(per_cpu_ptr(&__per_cpu_user_mapped_start[0], cpu),
					  (unsigned long)(__per_cpu_user_mapped_end - __per_cpu_user_mapped_start),
					  KAISER_KERNEL_DATA);

	kaiser_add_user_map_early(__entry_text_start, __entry_text_end - __entry_text_start, KAISER_KERNEL_TEXT);
	kaiser_add_user_map_early((void *)idt_descr.address, NR_VECTORS * 16, KAISER_KERNEL_RO);
	kaiser_add_user_map_early(&trace_idt_descr, sizeof(trace_idt_descr), KAISER_KERNEL_DATA);
	kaiser_add_user_map_early(trace_idt_table, NR_VECTORS * 16, KAISER_KERNEL_DATA);
	kaiser_add_user_map_early(&debug_idt_descr, sizeof(debug_idt_descr), KAISER_KERNEL_DATA);
	kaiser_add_user_map_early(debug_idt_table, NR_VECTORS * 16, KAISER_KERNEL_DATA);

	pr_info(KAISER_ENABLED_MSG);
}

extern "C" int kaiser_add_mapping(unsigned long addr, unsigned long size, unsigned long flags)
{
	if (!kaiser_enabled)
		return 0;
	return kaiser_add_user_map((const void *)addr, size, flags);
}

extern "C" void kaiser_remove_mapping(unsigned long start, unsigned long size)
{
	if (!kaiser_enabled)
		return;
	unsigned long end = start + size;
	for (unsigned long addr = start; addr < end; addr = (addr & PGDIR_MASK) + PGDIR_SIZE) {
		unsigned long step_end = min((addr & PGDIR_MASK) + PGDIR_SIZE, end);
		pgd_t *pgd = kaiser_shadow_pgd(pgd_offset_k(addr));
		unmap_pud_range_nofree(pgd, addr, step_end);
		if (step_end == end)
			break;
	}
}

/* ---- pgd stores ---- */

static inline bool is_shadow_pgd_page(pgd_t *pgdp)
{
	return ((unsigned long)pgdp & KAISER_SHADOW_PGD_OFFSET) != 0;
}

/* User half: byte offset within the pgd page below 2048. */
static inline bool is_user_half(pgd_t *pgdp)
{
	return ((unsigned long)pgdp % PAGE_SIZE) < PAGE_SIZE / 2;
}

extern "C" pgd_t kaiser_set_shadow_pgd(pgd_t *pgdp, pgd_t pgd)
{
	if (!kaiser_enabled)
		return pgd;

	if (pgd_val(pgd) & _PAGE_USER) {
		if (is_user_half(pgdp)) {
			WRITE_ONCE(kaiser_shadow_pgd(pgdp)->pgd, pgd_val(pgd));
			/* The kernel never fetches instructions through user entries. */
			if (__supported_pte_mask & _PAGE_NX)
				pgd = __pgd(pgd_val(pgd) | _PAGE_NX);
		}
	} else if (!pgd_val(pgd)) {
		if (is_shadow_pgd_page(pgdp)) {
			WARN_ONCE(1, "kaiser: clearing an entry of a shadow pgd\n");
			return pgd;
		}
		if (is_user_half(pgdp))
			WRITE_ONCE(kaiser_shadow_pgd(pgdp)->pgd, 0);
	}
	return pgd;
}
