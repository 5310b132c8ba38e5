/*
 * Page-table isolation. While user code runs, CR3 points at a shadow page
 * table that maps the user half as usual but only the few kernel ranges the
 * processor and the entry code need to get into the kernel. Every pgd is a
 * pair of pages aligned to 8 KiB: the kernel pgd, then (bit 12 set) the
 * shadow pgd. The entry code clears bit 12 of CR3 on the way in and ORs in
 * this CPU's x86_cr3_pcid_user on the way out.
 */
#pragma once

/* CR3 bit selecting the shadow pgd of the pair. */
#define KAISER_SHADOW_PGD_OFFSET 0x1000
/* The user PCID; the kernel runs with PCID 0. */
#define X86_CR3_PCID_ASID_USER   0x80
#define X86_CR3_PCID_NOFLUSH_BIT 63
/* The bits the entry code clears to get back to the kernel pgd and PCID. */
#define KAISER_SWITCH_MASK       (KAISER_SHADOW_PGD_OFFSET | X86_CR3_PCID_ASID_USER)

#ifndef __ASSEMBLER__
#include <varno/types.h>
#include <varno/percpu.h>
#include <asm/pgtable_types.h>

#define X86_CR3_PCID_NOFLUSH     (1ULL << X86_CR3_PCID_NOFLUSH_BIT)
#define X86_CR3_PCID_USER_FLUSH  ((u64)KAISER_SHADOW_PGD_OFFSET | X86_CR3_PCID_ASID_USER)
#define X86_CR3_PCID_USER_NOFLUSH (X86_CR3_PCID_NOFLUSH | X86_CR3_PCID_USER_FLUSH)

/* Shadow table entries: present, writable, accessed, dirty (and user on the vsyscall path). */
#define KAISER_TABLE_FLAGS       0x63UL
#define KAISER_USER_TABLE_FLAGS  0x67UL
/* Leaf flags: kernel data, kernel text, read-only data. */
#define KAISER_KERNEL_DATA       0x8000000000000163UL
#define KAISER_KERNEL_TEXT       0x161UL
#define KAISER_KERNEL_RO         0x8000000000000161UL

/* The top page of a task's kernel stack: what the shadow tables map of it. */
#define KAISER_STACK_TOP_OFFSET  (THREAD_SIZE - PAGE_SIZE)

DECLARE_PER_CPU(u64, x86_cr3_pcid_user);

extern "C" {
extern int kaiser_enabled;

void kaiser_check_boottime_disable(void);
void kaiser_init(void);
int kaiser_add_mapping(unsigned long addr, unsigned long size, unsigned long flags);
void kaiser_remove_mapping(unsigned long start, unsigned long size);
pgd_t kaiser_set_shadow_pgd(pgd_t *pgdp, pgd_t pgd);
void kaiser_setup_pcid(void);
void kaiser_flush_tlb_on_return_to_user(void);
}

/* The boot-time decision, apart from its effects (checked by the in-kernel suite). */
enum class kaiser_choice { on, off, off_silent };
kaiser_choice kaiser_choose(const char *cmdline, int vendor, bool xen_pv);

/* What "off" logs. */
#define KAISER_DISABLED_MSG "Kernel/User page tables isolation: disabled\n"
#define KAISER_ENABLED_MSG  "Kernel/User page tables isolation: enabled\n"

static inline pgd_t *kaiser_shadow_pgd(pgd_t *pgdp)
{
	return (pgd_t *)((unsigned long)pgdp | KAISER_SHADOW_PGD_OFFSET);
}
#endif
