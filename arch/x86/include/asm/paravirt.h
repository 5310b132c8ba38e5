/*
 * Paravirtual call sites.
 *
 * Each site is a 7-byte indirect call through the absolute address of a
 * table member, recorded in ".parainstructions" with the member's slot and
 * the registers the site lets the callee change. Until start-up patching the
 * call goes through the table; afterwards the site holds the native
 * instructions, a direct call, or (for members a guest port may still
 * change) the indirect call.
 *
 * Ordinary members may clobber every caller-saved register (the compiler is
 * told so); callee-save members clobber only rax, which keeps the hottest
 * sites (interrupt flag, page-table value conversions) cheap even unpatched.
 */
#pragma once
#include <asm/paravirt_types.h>

#ifndef __ASSEMBLER__

#ifdef __cplusplus
extern "C" {
#endif
/* Natives with no inline instruction form, reached through the tables. */
unsigned long native_get_debugreg(int regno);
void native_set_debugreg(int regno, unsigned long value);
void native_load_tr_desc(void);
unsigned long native_store_tr(void);
void native_load_gdt(const struct desc_ptr *dtr);
void native_load_idt(const struct desc_ptr *dtr);
void native_store_idt(struct desc_ptr *dtr);
void native_set_ldt(const void *addr, unsigned entries);
void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type);
void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc);
void native_flush_tlb(void);
void native_flush_tlb_global(void);
void native_flush_tlb_single(unsigned long addr);
u64 native_steal_clock(int cpu);
int __paravirt_pgd_alloc(struct mm_struct *mm);
pte_t __ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void __ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
bool pv_is_native_spin_unlock(void);
void __native_queued_spin_unlock(struct qspinlock *lock);
void __raw_callee_save___native_queued_spin_unlock(struct qspinlock *lock);
void default_banner(void);

/* Guest features (static keys, off on bare hardware). */
struct static_key_false;
extern struct static_key_false paravirt_steal_enabled;
extern struct static_key_false paravirt_steal_rq_enabled;
extern struct static_key_false paravirt_ticketlocks_enabled;

void paravirt_enter_lazy_mmu(void);
void paravirt_leave_lazy_mmu(void);
void paravirt_flush_lazy_mmu(void);
enum paravirt_lazy_mode paravirt_get_lazy_mode(void);

/*
 * A context switch batches its processor changes (lazy CPU mode) from
 * before the address-space switch to the end of the register switch; page
 * tables being batched by the outgoing task are flushed first and batching
 * resumes when that task runs again. With preemption disabled.
 */
void paravirt_start_context_switch(struct task_struct *prev);
void paravirt_end_context_switch(struct task_struct *next);

/* The templates native_patch copies (labelled byte runs in the text). */
extern const char start_pv_irq_ops_irq_disable[], end_pv_irq_ops_irq_disable[];
extern const char start_pv_irq_ops_irq_enable[], end_pv_irq_ops_irq_enable[];
extern const char start_pv_irq_ops_restore_fl[], end_pv_irq_ops_restore_fl[];
extern const char start_pv_irq_ops_save_fl[], end_pv_irq_ops_save_fl[];
extern const char start_pv_mmu_ops_read_cr2[], end_pv_mmu_ops_read_cr2[];
extern const char start_pv_mmu_ops_read_cr3[], end_pv_mmu_ops_read_cr3[];
extern const char start_pv_mmu_ops_write_cr3[], end_pv_mmu_ops_write_cr3[];
extern const char start_pv_cpu_ops_clts[], end_pv_cpu_ops_clts[];
extern const char start_pv_cpu_ops_wbinvd[], end_pv_cpu_ops_wbinvd[];
extern const char start_pv_cpu_ops_usergs_sysret64[], end_pv_cpu_ops_usergs_sysret64[];
extern const char start_pv_cpu_ops_swapgs[], end_pv_cpu_ops_swapgs[];
extern const char start_pv_lock_ops_queued_spin_unlock[], end_pv_lock_ops_queued_spin_unlock[];
extern const char start__mov32[], end__mov32[];
extern const char start__mov64[], end__mov64[];
extern const char start_ud2a[], end_ud2a[];
#ifdef __cplusplus
}
#endif

/*
 * The site record that follows a call emitted between labels 771 and 772.
 * It joins the group of the code's section ("?"): an inline function kept
 * out of line in several objects leaves one copy, and only that copy's
 * records, never records of a discarded copy.
 */
#define _paravirt_site_record                                                        \
	".pushsection .parainstructions,\"a?\"\n"                                    \
	" .balign 8\n"                                                               \
	" .quad 771b\n"                                                              \
	" .byte %c[paravirt_typenum]\n"                                              \
	" .byte 772b-771b\n"                                                         \
	" .short %c[paravirt_clobber]\n"                                             \
	" .long 0\n"                                                                 \
	".popsection\n"

#define paravirt_call_site "771:\n\tcall *%c[paravirt_opptr]\n772:\n" _paravirt_site_record

#define paravirt_type(op) [paravirt_typenum] "i"(PARAVIRT_PATCH(op)), [paravirt_opptr] "i"(&(op))
#define paravirt_clobber(clobber) [paravirt_clobber] "i"(clobber)

/*
 * Ordinary member: arguments in rdi, rsi, rdx, rcx; the result in rax; every
 * caller-saved register may change.
 */
#define __PVOP_CALL(rettype, op, clbr, args...)                                      \
	({                                                                           \
		unsigned long __rdi, __rsi, __rdx, __rcx, __rax;                     \
		asm volatile(paravirt_call_site                                      \
			     : "=D"(__rdi), "=S"(__rsi), "=d"(__rdx), "=c"(__rcx),   \
			       "=a"(__rax)                                           \
			     : paravirt_type(op), paravirt_clobber(clbr), ##args     \
			     : "memory", "cc", "r8", "r9", "r10", "r11");            \
		(void)__rdi; (void)__rsi; (void)__rdx; (void)__rcx;                  \
		(rettype)__rax;                                                      \
	})

#define PVOP_ARG1(x) "D"((unsigned long)(x))
#define PVOP_ARG2(x) "S"((unsigned long)(x))
#define PVOP_ARG3(x) "d"((unsigned long)(x))
#define PVOP_ARG4(x) "c"((unsigned long)(x))

#define PVOP_CALL0(rettype, op) __PVOP_CALL(rettype, op, CLBR_ANY)
#define PVOP_CALL1(rettype, op, a1) __PVOP_CALL(rettype, op, CLBR_ANY, PVOP_ARG1(a1))
#define PVOP_CALL2(rettype, op, a1, a2)                                              \
	__PVOP_CALL(rettype, op, CLBR_ANY, PVOP_ARG1(a1), PVOP_ARG2(a2))
#define PVOP_CALL3(rettype, op, a1, a2, a3)                                          \
	__PVOP_CALL(rettype, op, CLBR_ANY, PVOP_ARG1(a1), PVOP_ARG2(a2), PVOP_ARG3(a3))
#define PVOP_CALL4(rettype, op, a1, a2, a3, a4)                                      \
	__PVOP_CALL(rettype, op, CLBR_ANY, PVOP_ARG1(a1), PVOP_ARG2(a2), PVOP_ARG3(a3), \
		    PVOP_ARG4(a4))
#define PVOP_VCALL0(op) ((void)PVOP_CALL0(unsigned long, op))
#define PVOP_VCALL1(op, a1) ((void)PVOP_CALL1(unsigned long, op, a1))
#define PVOP_VCALL2(op, a1, a2) ((void)PVOP_CALL2(unsigned long, op, a1, a2))
#define PVOP_VCALL3(op, a1, a2, a3) ((void)PVOP_CALL3(unsigned long, op, a1, a2, a3))
#define PVOP_VCALL4(op, a1, a2, a3, a4) ((void)PVOP_CALL4(unsigned long, op, a1, a2, a3, a4))

/* Callee-save member: the argument in rdi, only rax changes. */
#define PVOP_CALLEE0(rettype, op)                                                    \
	({                                                                           \
		unsigned long __rax;                                                 \
		asm volatile(paravirt_call_site                                      \
			     : "=a"(__rax)                                           \
			     : paravirt_type(op), paravirt_clobber(CLBR_RAX)         \
			     : "memory", "cc");                                      \
		(rettype)__rax;                                                      \
	})
#define PVOP_CALLEE1(rettype, op, a1)                                                \
	({                                                                           \
		unsigned long __rax;                                                 \
		asm volatile(paravirt_call_site                                      \
			     : "=a"(__rax)                                           \
			     : paravirt_type(op), paravirt_clobber(CLBR_RAX),        \
			       PVOP_ARG1(a1)                                         \
			     : "memory", "cc");                                      \
		(rettype)__rax;                                                      \
	})
#define PVOP_VCALLEE0(op) ((void)PVOP_CALLEE0(unsigned long, op))
#define PVOP_VCALLEE1(op, a1) ((void)PVOP_CALLEE1(unsigned long, op, a1))

/* The operations, each one patchable call site. */
static __always_inline unsigned long paravirt_save_fl(void)
{
	return PVOP_CALLEE0(unsigned long, pv_irq_ops.save_fl.func);
}
static __always_inline void paravirt_restore_fl(unsigned long f)
{
	PVOP_VCALLEE1(pv_irq_ops.restore_fl.func, f);
}
static __always_inline void paravirt_irq_disable(void) { PVOP_VCALLEE0(pv_irq_ops.irq_disable.func); }
static __always_inline void paravirt_irq_enable(void) { PVOP_VCALLEE0(pv_irq_ops.irq_enable.func); }
static inline void paravirt_safe_halt(void) { PVOP_VCALL0(pv_irq_ops.safe_halt); }
static inline void paravirt_halt(void) { PVOP_VCALL0(pv_irq_ops.halt); }

static inline unsigned long paravirt_read_cr0(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.read_cr0); }
static inline void paravirt_write_cr0(unsigned long x) { PVOP_VCALL1(pv_cpu_ops.write_cr0, x); }
static inline unsigned long paravirt_read_cr2(void) { return PVOP_CALL0(unsigned long, pv_mmu_ops.read_cr2); }
static inline void paravirt_write_cr2(unsigned long x) { PVOP_VCALL1(pv_mmu_ops.write_cr2, x); }
static inline unsigned long paravirt_read_cr3(void) { return PVOP_CALL0(unsigned long, pv_mmu_ops.read_cr3); }
static inline void paravirt_write_cr3(unsigned long x) { PVOP_VCALL1(pv_mmu_ops.write_cr3, x); }
static inline unsigned long paravirt_read_cr4(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.read_cr4); }
static inline void paravirt_write_cr4(unsigned long x) { PVOP_VCALL1(pv_cpu_ops.write_cr4, x); }
static inline unsigned long paravirt_read_cr8(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.read_cr8); }
static inline void paravirt_write_cr8(unsigned long x) { PVOP_VCALL1(pv_cpu_ops.write_cr8, x); }
static inline void paravirt_clts(void) { PVOP_VCALL0(pv_cpu_ops.clts); }
static inline void paravirt_wbinvd(void) { PVOP_VCALL0(pv_cpu_ops.wbinvd); }
static inline void paravirt_swapgs(void) { PVOP_VCALL0(pv_cpu_ops.swapgs); }
static inline unsigned long paravirt_get_debugreg(int reg)
{
	return PVOP_CALL1(unsigned long, pv_cpu_ops.get_debugreg, reg);
}
static inline void paravirt_set_debugreg(int reg, unsigned long val)
{
	PVOP_VCALL2(pv_cpu_ops.set_debugreg, reg, val);
}
static inline void paravirt_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	PVOP_VCALL4(pv_cpu_ops.cpuid, eax, ebx, ecx, edx);
}
static inline u64 paravirt_read_msr(u32 msr) { return PVOP_CALL1(u64, pv_cpu_ops.read_msr, msr); }
static inline void paravirt_write_msr(u32 msr, u32 low, u32 high)
{
	PVOP_VCALL3(pv_cpu_ops.write_msr, msr, low, high);
}
static inline u64 paravirt_read_msr_safe(u32 msr, int *err)
{
	return PVOP_CALL2(u64, pv_cpu_ops.read_msr_safe, msr, err);
}
static inline int paravirt_write_msr_safe(u32 msr, u32 low, u32 high)
{
	return PVOP_CALL3(int, pv_cpu_ops.write_msr_safe, msr, low, high);
}
static inline u64 paravirt_read_pmc(int counter) { return PVOP_CALL1(u64, pv_cpu_ops.read_pmc, counter); }
static inline void paravirt_io_delay(void) { PVOP_VCALL0(pv_cpu_ops.io_delay); }

static inline void paravirt_flush_tlb_user(void) { PVOP_VCALL0(pv_mmu_ops.flush_tlb_user); }
static inline void paravirt_flush_tlb_kernel(void) { PVOP_VCALL0(pv_mmu_ops.flush_tlb_kernel); }
static inline void paravirt_flush_tlb_single(unsigned long addr)
{
	PVOP_VCALL1(pv_mmu_ops.flush_tlb_single, addr);
}

static inline pteval_t paravirt_pte_val(pte_t pte) { return PVOP_CALLEE1(pteval_t, pv_mmu_ops.pte_val.func, pte.pte); }
static inline pte_t paravirt_make_pte(pteval_t val)
{
	return (pte_t){ PVOP_CALLEE1(pteval_t, pv_mmu_ops.make_pte.func, val) };
}
static inline pgdval_t paravirt_pgd_val(pgd_t pgd) { return PVOP_CALLEE1(pgdval_t, pv_mmu_ops.pgd_val.func, pgd.pgd); }
static inline void paravirt_set_pte(pte_t *ptep, pte_t pte) { PVOP_VCALL2(pv_mmu_ops.set_pte, ptep, pte.pte); }

static inline void paravirt_queued_spin_unlock(struct qspinlock *lock)
{
	PVOP_VCALLEE1(pv_lock_ops.queued_spin_unlock.func, lock);
}

/* Opens a context switch's batch of processor changes (a no-op on hardware). */
static inline void arch_start_context_switch(struct task_struct *prev)
{
	PVOP_VCALL1(pv_cpu_ops.start_context_switch, prev);
}

/*
 * The members a context switch calls, as patchable sites: natively a direct
 * call to the native member, and nothing at all for the no-op end of the
 * batch, instead of an indirect call through the table on every switch.
 */
static __always_inline void arch_end_context_switch(struct task_struct *next)
{
	PVOP_VCALL1(pv_cpu_ops.end_context_switch, next);
}
static __always_inline void paravirt_load_tls(struct thread_struct *t, unsigned int cpu)
{
	PVOP_VCALL2(pv_cpu_ops.load_tls, t, cpu);
}
static __always_inline void paravirt_load_sp0(struct tss_struct *tss, struct thread_struct *thread)
{
	PVOP_VCALL2(pv_cpu_ops.load_sp0, tss, thread);
}

/*
 * The scheduler clock, read several times a context switch: natively a
 * direct call to native_sched_clock; a hypervisor's clock installed at
 * start-up (before patching) is called directly the same way.
 */
static __always_inline u64 paravirt_sched_clock(void)
{
	return PVOP_CALL0(u64, pv_time_ops.sched_clock);
}

#endif /* !__ASSEMBLER__ */
