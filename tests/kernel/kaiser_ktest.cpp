/*
 * Page-table isolation: the boot-time decision from the command line, the
 * processor vendor and Xen, and the shadow tables (mirrored user pgd
 * entries, kernel ranges mapped into and out of the shadow tables).
 */
#include <varno/ktest.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/init.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/espfix.h>
#include <asm/kaiser.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include "ktest_user_mode.h"
#include <varno/mm_space.h>
#include "ktest_shadow_pte.h"

namespace {

struct choice_case {
	const char *cmdline;
	int vendor;
	bool xen_pv;
	kaiser_choice want;
};

constexpr int INTEL = X86_VENDOR_INTEL;
constexpr int AMD = X86_VENDOR_AMD;

const choice_case choice_cases[] = {
	{ "", INTEL, false, kaiser_choice::on },
	{ "", AMD, false, kaiser_choice::off },
	{ "pti=on", AMD, false, kaiser_choice::on },
	{ "pti=off", INTEL, false, kaiser_choice::off },
	{ "pti=auto", INTEL, false, kaiser_choice::on },
	{ "pti=auto", AMD, false, kaiser_choice::off },
	{ "nopti", INTEL, false, kaiser_choice::off },
	{ "quiet nopti console=ttyS0", INTEL, false, kaiser_choice::off },
	/* An unknown value is ignored; "nopti" still applies. */
	{ "pti=maybe nopti", INTEL, false, kaiser_choice::off },
	{ "pti=maybe", INTEL, false, kaiser_choice::on },
	/* "auto" does not look at "nopti". */
	{ "pti=auto nopti", INTEL, false, kaiser_choice::on },
	{ "nopti pti=on", INTEL, false, kaiser_choice::on },
	/* Only the start of the value counts (five-byte buffer). */
	{ "pti=online", AMD, false, kaiser_choice::on },
	{ "pti=offx", INTEL, false, kaiser_choice::off },
	/* A longer option name is not "nopti". */
	{ "noptimize", INTEL, false, kaiser_choice::on },
	/* Xen paravirtualised guests: off, without the message, whatever the line says. */
	{ "", INTEL, true, kaiser_choice::off_silent },
	{ "pti=on", INTEL, true, kaiser_choice::off_silent },
};

void decision_from_command_line(struct ktest *t)
{
	for (const auto &c : choice_cases) {
		char line[64];
		strscpy(line, c.cmdline, sizeof(line));
		kaiser_choice got = kaiser_choose(line, c.vendor, c.xen_pv);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" vendor %d xen %d: got %d, want %d", c.cmdline, c.vendor, c.xen_pv,
				   (int)got, (int)c.want);
	}
}

/* The boot's own decision matches its command line and processor; the feature bit and the user CR3 follow it. */
void boot_decision_applied(struct ktest *t)
{
	kaiser_choice c = kaiser_choose(boot_command_line, boot_cpu_data.x86_vendor,
					boot_cpu_has(X86_FEATURE_XENPV));
	KTEST_EXPECT_EQ(t, kaiser_enabled, c == kaiser_choice::on ? 1 : 0);
	KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_KAISER), c == kaiser_choice::on);
	u64 user_cr3 = this_cpu_read(x86_cr3_pcid_user);
	if (!kaiser_enabled)
		KTEST_EXPECT_EQ(t, user_cr3, 0ULL);
	else if (boot_cpu_has(X86_FEATURE_PCID))
		KTEST_EXPECT(t, user_cr3 == X86_CR3_PCID_USER_NOFLUSH || user_cr3 == X86_CR3_PCID_USER_FLUSH);
	else
		KTEST_EXPECT_EQ(t, user_cr3, (u64)KAISER_SHADOW_PGD_OFFSET);
}

using ktest_shadow::shadow_pte;

void mapping_kernel_pages(struct ktest *t)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	if (!kaiser_enabled) {
		/* Nothing to map into: both calls are no-ops. */
		KTEST_EXPECT_EQ(t, kaiser_add_mapping(page, PAGE_SIZE, KAISER_KERNEL_DATA), 0);
		kaiser_remove_mapping(page, PAGE_SIZE);
		free_page(page);
		return;
	}
	KTEST_EXPECT(t, !shadow_pte(page) || pte_none(*shadow_pte(page)));
	/* An unaligned range covers every page it touches; twice with the same flags is silent. */
	KTEST_EXPECT_EQ(t, kaiser_add_mapping(page + 100, 8, KAISER_KERNEL_DATA), 0);
	KTEST_EXPECT_EQ(t, kaiser_add_mapping(page, PAGE_SIZE, KAISER_KERNEL_DATA), 0);
	pte_t *pte = shadow_pte(page);
	KTEST_ASSERT(t, pte);
	unsigned long want = (KAISER_KERNEL_DATA & ~_PAGE_GLOBAL) | __pa(page);
	if (!(__supported_pte_mask & _PAGE_NX))
		want &= ~_PAGE_NX;
	KTEST_EXPECT_EQ(t, (unsigned long)pte_val(*pte), want);
	kaiser_remove_mapping(page, PAGE_SIZE);
	KTEST_EXPECT(t, pte_none(*pte));
	free_page(page);
}

/*
 * Of each processor's per-CPU data the shadow tables map the pages of the
 * entry code's part, each onto the same frame as the kernel's tables, and no
 * other page: the rest of the per-CPU data stays out of user mode's reach.
 */
void per_cpu_entry_data_only(struct ktest *t)
{
	const unsigned long start = (unsigned long)__per_cpu_user_mapped_start;
	const unsigned long end = (unsigned long)__per_cpu_user_mapped_end;
	KTEST_ASSERT(t, start < end && !(start & ~PAGE_MASK) && !(end & ~PAGE_MASK));
	const struct {
		const char *name;
		unsigned long addr, size;
	} inside[] = {
		{ "cpu_tss", (unsigned long)&cpu_tss, sizeof(cpu_tss) },
		{ "gdt_page", (unsigned long)&gdt_page, sizeof(gdt_page) },
		{ "x86_cr3_pcid_user", (unsigned long)&x86_cr3_pcid_user, sizeof(x86_cr3_pcid_user) },
		{ "espfix_stack", (unsigned long)&espfix_stack, sizeof(espfix_stack) },
	};
	for (const auto &v : inside)
		if (v.addr < start || v.addr + v.size > end)
			ktest_fail(t, __FILE__, __LINE__, "%s lies outside the user-mapped per-CPU data", v.name);
	if (!kaiser_enabled)
		return;

	const unsigned long first = (unsigned long)__per_cpu_start & PAGE_MASK;
	const unsigned long last = PAGE_ALIGN((unsigned long)__per_cpu_end);
	int cpu;
	for_each_possible_cpu(cpu) {
		for (unsigned long a = first; a < last; a += PAGE_SIZE) {
			const unsigned long addr = a + per_cpu_offset(cpu);
			const pte_t *pte = shadow_pte(addr);
			const bool mapped = pte && !pte_none(*pte);
			const bool want = a >= start && a < end;
			if (mapped != want) {
				ktest_fail(t, __FILE__, __LINE__, "processor %d: per-CPU page %#lx %s the shadow tables",
					   cpu, a - first, mapped ? "is in" : "is missing from");
				return;
			}
			if (mapped && pte_pfn(*pte) != slow_virt_to_phys((void *)addr) >> PAGE_SHIFT) {
				ktest_fail(t, __FILE__, __LINE__, "processor %d: per-CPU page %#lx maps another frame",
					   cpu, a - first);
				return;
			}
		}
	}
}

void user_pgd_entries_mirrored(struct ktest *t)
{
	/* An order-1 block is 8 KiB aligned: a pgd pair. */
	struct page *pair = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KTEST_ASSERT(t, pair);
	pgd_t *pgd = (pgd_t *)page_address(pair);
	pgd_t *shadow = kaiser_shadow_pgd(pgd);
	const pgdval_t user_entry = 0x1234000 | _PAGE_TABLE;
	const pgdval_t kernel_entry = 0x5678000 | _KERNPG_TABLE;
	bool nx = __supported_pte_mask & _PAGE_NX;

	struct {
		int index;
		pgdval_t val;
		pgdval_t want_kernel, want_shadow;
	} cases[] = {
		/* User half, user bit: mirrored, and NX in the kernel pgd when isolation is on. */
		{ 3, user_entry, kaiser_enabled && nx ? user_entry | _PAGE_NX : user_entry,
		  kaiser_enabled ? user_entry : 0 },
		/* Without the user bit: not mirrored. */
		{ 4, kernel_entry, kernel_entry, 0 },
		/* User bit in the kernel half: not mirrored. */
		{ 300, user_entry, user_entry, 0 },
	};
	for (const auto &c : cases) {
		set_pgd(&pgd[c.index], __pgd(c.val));
		KTEST_EXPECT_EQ(t, (unsigned long)pgd_val(pgd[c.index]), (unsigned long)c.want_kernel);
		KTEST_EXPECT_EQ(t, (unsigned long)pgd_val(shadow[c.index]), (unsigned long)c.want_shadow);
	}
	/* Clearing a user entry clears its shadow too. */
	pgd_clear(&pgd[3]);
	KTEST_EXPECT_EQ(t, (unsigned long)pgd_val(pgd[3]), 0UL);
	KTEST_EXPECT_EQ(t, (unsigned long)pgd_val(shadow[3]), 0UL);
	__free_pages(pair, 1);
}

/*
 * Ring-3 code runs on the shadow tables: the kernel pgd's entry over the
 * user program forbids instruction fetches, so a run that completes a system
 * call and returns its result can only have run on the shadow pgd, and come
 * back through the CR3 switches of entry and exit.
 */
void user_mode_runs_on_shadow_tables(struct ktest *t)
{
	using namespace ktest_user_mode;

	if (!kaiser_enabled)
		KTEST_SKIP(t, "isolation off");
	if (!(__supported_pte_mask & _PAGE_NX))
		KTEST_SKIP(t, "no NX: the kernel pgd's user entries stay executable");
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	pgd_t *kernel = pgd_offset(u.mm(), USER_CODE);
	pgd_t *shadow = kaiser_shadow_pgd(kernel);
	KTEST_EXPECT(t, pgd_val(*kernel) & _PAGE_NX);
	KTEST_EXPECT_EQ(t, (unsigned long)pgd_val(*shadow), (unsigned long)(pgd_val(*kernel) & ~_PAGE_NX));

	Request &req = u.request();
	memset(&req, 0, sizeof(req));
	req.nr = NR_ARGS_64;
	u64 sum = 0;
	for (int i = 0; i < 6; i++) {
		req.arg[i] = 0x1111ULL * (u64)(i + 1);
		sum += req.arg[i];
	}
	for (int round = 0; round < 3; round++) {
		KTEST_EXPECT_EQ(t, u.run(Program::syscall64), 0);
		KTEST_EXPECT_EQ(t, u.result().ax, sum);
	}
	/* Back in the kernel on the kernel pgd of the pair. */
	KTEST_EXPECT_EQ(t, native_read_cr3() & KAISER_SWITCH_MASK, 0UL);
}


void read_cr4_here(void *out)
{
	*static_cast<unsigned long *>(out) = native_read_cr4();
}

/* Kernel pages are global only without isolation: every processor's CR4 says so. */
void global_pages_follow_the_decision(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_PGE))
		KTEST_SKIP(t, "no global pages");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		unsigned long cr4 = 0;
		KTEST_ASSERT(t, smp_call_function_single(cpu, read_cr4_here, &cr4, 1) == 0);
		if (!!(cr4 & X86_CR4_PGE) == !!kaiser_enabled)
			ktest_fail(t, __FILE__, __LINE__, "CPU%u: CR4 %#lx with isolation %s", cpu, cr4,
				   kaiser_enabled ? "on" : "off");
	}
}

} // namespace

KTEST_SUITE(kaiser, KTEST_CASE(decision_from_command_line), KTEST_CASE(boot_decision_applied),
	    KTEST_CASE(global_pages_follow_the_decision),
	    KTEST_CASE(mapping_kernel_pages), KTEST_CASE(per_cpu_entry_data_only), KTEST_CASE(user_pgd_entries_mirrored),
	    KTEST_CASE(user_mode_runs_on_shadow_tables));
