/*
 * TLB state and flushing. Local flushes are inline; the kernel-range and
 * all-CPU flushes are in arch/x86/mm/tlb.cpp.
 */
#pragma once
#include <varno/percpu.h>
#include <asm/special_insns.h>

struct mm_struct;
struct cpumask;
struct dentry;
struct file_operations;

#define TLBSTATE_OK   1
#define TLBSTATE_LAZY 2

struct tlb_state {
	struct mm_struct *active_mm;
	int state;
	/* Shadow of this CPU's CR4, so set/clear need not read the register. */
	unsigned long cr4;
};

enum tlb_flush_reason {
	TLB_FLUSH_ON_TASK_SWITCH = 0,
	TLB_REMOTE_SHOOTDOWN = 1,
	TLB_LOCAL_SHOOTDOWN = 2,
	TLB_LOCAL_MM_SHOOTDOWN = 3,
	TLB_REMOTE_SEND_IPI = 4,
	NR_TLB_FLUSH_REASONS
};

#define TLB_FLUSH_ALL (~0UL)

#define X86_CR4_PSE 0x10UL
#define X86_CR4_MCE 0x40UL
#define X86_CR4_PGE 0x80UL
#define X86_CR4_PCE 0x100UL

extern "C" {
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);
extern unsigned long mmu_cr4_features;
/* Largest number of pages flushed one by one; longer ranges flush everything. */
extern unsigned long tlb_single_page_flush_ceiling;

void flush_tlb_all(void);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void do_flush_tlb_all(void *info);
void do_kernel_range_flush(void *info);
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned long vmflag);
/* This CPU's entries of a user range (all for TLB_FLUSH_ALL). */
void flush_tlb_user_range_local(unsigned long start, unsigned long end);
/* The shoot-down: flush [start, end) of mm (none: any) on the processors of cpumask but this one. */
void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
			     unsigned long start, unsigned long end);
void flush_tlb_func(void *info);

/* The debugfs file "tlb_single_page_flush_ceiling", in the architecture's directory. */
extern struct dentry *arch_debugfs_dir;
extern const struct file_operations fops_tlbflush;
int create_tlb_single_page_flush_ceiling(void);
}

/* The user-range flushes, all through flush_tlb_mm_range. */
#define flush_tlb_mm(mm) flush_tlb_mm_range((mm), 0UL, TLB_FLUSH_ALL, 0UL)
#define flush_tlb_range(vma, start, end) flush_tlb_mm_range((vma)->vm_mm, (start), (end), (vma)->vm_flags)
#define flush_tlb_page(vma, addr) flush_tlb_mm_range((vma)->vm_mm, (addr), (addr) + PAGE_SIZE, 0UL)

#ifdef __VARNO_HOST_TEST
/*
 * Host tests: control registers and TLB instructions are privileged, so the
 * CR4 shadow is kept without the register and flushes are counted.
 */
inline unsigned long host_tlb_flush_user_count;   /* non-global (CR3 reload) */
inline unsigned long host_tlb_flush_global_count; /* everything */
inline unsigned long host_tlb_flush_single_count; /* one page */
inline unsigned long host_tlb_last_single;
static inline void cr4_init_shadow(void) { this_cpu_write(cpu_tlbstate.cr4, 0UL); }
static inline void __cr4_write_shadowed(unsigned long) {}
static inline void __native_flush_tlb(void) { host_tlb_flush_user_count++; }
static inline void __native_flush_tlb_global(void) { host_tlb_flush_global_count++; }
static inline void __native_flush_tlb_single(unsigned long addr)
{
	host_tlb_flush_single_count++;
	host_tlb_last_single = addr;
}
#else
static inline void cr4_init_shadow(void) { this_cpu_write(cpu_tlbstate.cr4, __read_cr4()); }
static inline void __cr4_write_shadowed(unsigned long cr4) { __write_cr4(cr4); }
/* Non-global entries: reload CR3. */
static inline void __native_flush_tlb(void) { write_cr3(read_cr3()); }
/* Global entries too: toggling CR4.PGE drops them. */
static inline void __native_flush_tlb_global(void)
{
	unsigned long cr4 = __read_cr4();
	if (cr4 & X86_CR4_PGE) {
		__write_cr4(cr4 & ~X86_CR4_PGE);
		__write_cr4(cr4);
	} else {
		__native_flush_tlb();
	}
}
static inline void __native_flush_tlb_single(unsigned long addr)
{
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}
#endif

static inline unsigned long cr4_read_shadow(void) { return this_cpu_read(cpu_tlbstate.cr4); }

/* CR4 is written only when the shadow changes. */
static inline void cr4_set_bits(unsigned long mask)
{
	unsigned long cr4 = this_cpu_read(cpu_tlbstate.cr4);
	if ((cr4 | mask) != cr4) {
		cr4 |= mask;
		this_cpu_write(cpu_tlbstate.cr4, cr4);
		__cr4_write_shadowed(cr4);
	}
}
static inline void cr4_clear_bits(unsigned long mask)
{
	unsigned long cr4 = this_cpu_read(cpu_tlbstate.cr4);
	if ((cr4 & ~mask) != cr4) {
		cr4 &= ~mask;
		this_cpu_write(cpu_tlbstate.cr4, cr4);
		__cr4_write_shadowed(cr4);
	}
}
/* Also for the secondary-CPU start-up copy of CR4. */
static inline void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	cr4_set_bits(mask);
}

#define __flush_tlb() __native_flush_tlb()
#define __flush_tlb_global() __native_flush_tlb_global()
#define __flush_tlb_single(addr) __native_flush_tlb_single(addr)
static inline void __flush_tlb_all(void) { __flush_tlb_global(); }
/* One address on this CPU, global entries included (INVLPG drops them too). */
static inline void __flush_tlb_one(unsigned long addr) { __flush_tlb_single(addr); }
#define local_flush_tlb() __flush_tlb()
