/*
 * Paravirtual operation tables.
 *
 * Every privileged operation a hypervisor guest port may take over is a
 * member of one of six tables, each holding a working native implementation
 * from the first instruction on. Call sites are recorded in
 * ".parainstructions" with the member's slot in paravirt_patch_template (the
 * six tables end to end), so start-up patching can turn them into the native
 * instructions, a direct call, or leave the indirect call.
 */
#pragma once

/*
 * Clobber mask: one bit per caller-saved register. Callee-save members
 * clobber only rax.
 */
#define CLBR_NONE 0x000
#define CLBR_RAX  0x001
#define CLBR_RCX  0x002
#define CLBR_RDX  0x004
#define CLBR_RDI  0x008
#define CLBR_RSI  0x010
#define CLBR_R8   0x020
#define CLBR_R9   0x040
#define CLBR_R10  0x080
#define CLBR_R11  0x100
#define CLBR_ANY  0x1ff
#define CLBR_RET_REG CLBR_RAX
#define CLBR_CALLEE_SAVE CLBR_RAX

#ifdef __ASSEMBLER__
/*
 * Entry-code sites: a 6-byte RIP-relative indirect call or jump through a
 * member, clobbering nothing (the entry code keeps every register live).
 * Byte offsets of the members the entry code reaches:
 */
#define PV_CPU_usergs_sysret64 256
#define PV_CPU_iret            264
#define PV_CPU_swapgs          272
#define PV_IRQ_irq_disable     16
#define PV_IRQ_irq_enable      24
#define PV_IRQ_adjust_exception_frame 48

#define PARA_SITE(ptype, clobbers, ops...)                                           \
	551: ops;                                                                    \
	552:                                                                         \
	.pushsection .parainstructions, "a";                                         \
	.balign 8;                                                                   \
	.quad 551b;                                                                  \
	.byte ptype;                                                                 \
	.byte 552b - 551b;                                                           \
	.short clobbers;                                                             \
	.long 0;                                                                     \
	.popsection

#define INTERRUPT_RETURN PARA_SITE(36, 0, jmp *pv_cpu_ops+PV_CPU_iret(%rip))
#define USERGS_SYSRET64 PARA_SITE(35, 0, jmp *pv_cpu_ops+PV_CPU_usergs_sysret64(%rip))
/*
 * Written as the native instruction: patching finds it already in place, and
 * a guest port whose member is _paravirt_nop gets NOPs. Three bytes never
 * hold a call, so the site needs no stack: the unsafe-stack form (before the
 * switch to the kernel stack, or after the switch back to the user's) is the
 * same site under a name that says where it stands.
 */
#define SWAPGS PARA_SITE(37, 0, swapgs)
#define SWAPGS_UNSAFE_STACK PARA_SITE(37, 0, swapgs)
/*
 * The first step of an exception entry: a guest port whose hypervisor leaves
 * words above the hardware frame takes them off here. Natively nothing.
 */
#define PARAVIRT_ADJUST_EXCEPTION_FRAME                                              \
	PARA_SITE(46, 0, call *pv_irq_ops+PV_IRQ_adjust_exception_frame(%rip))
/* 8 bytes: the callee-save member may still change rax. */
#define DISABLE_INTERRUPTS(clobbers)                                                 \
	PARA_SITE(42, clobbers, pushq %rax; call *pv_irq_ops+PV_IRQ_irq_disable(%rip); popq %rax)
#define ENABLE_INTERRUPTS(clobbers)                                                  \
	PARA_SITE(43, clobbers, pushq %rax; call *pv_irq_ops+PV_IRQ_irq_enable(%rip); popq %rax)

#else /* !__ASSEMBLER__ */

#include <varno/types.h>
#include <varno/compiler.h>
#include <asm/pgtable_types.h>
/*
 * Some member names (read_cr2, ...) are also macros there: include it first so
 * every user of the tables sees the same member names.
 */
#include <asm/special_insns.h>

struct desc_struct;
struct gate_desc;
struct desc_ptr;
struct thread_struct;
struct tss_struct;
struct task_struct;
struct mm_struct;
struct cpumask;

/* A site record: where it is, which slot it calls, how long it is, what it may clobber. */
struct paravirt_patch_site {
	u8 *instr;
	u8 instrtype;
	u8 len;
	u16 clobbers;
};

/* A member whose implementation preserves every register but rax. */
struct paravirt_callee_save {
	void *func;
};

/*
 * The assembly of such an implementation around the C function func:
 * "__raw_callee_save_<func>" saves the caller-saved registers but rax and
 * keeps the stack 16-byte aligned for the C body (nine pushes).
 */
#define PV_CALLEE_SAVE_THUNK_TEXT(func)                                                           \
	".globl __raw_callee_save_" #func "\n"                                                    \
	"__raw_callee_save_" #func ":\n"                                                          \
	"\tpushq %rbp\n\tpushq %rcx\n\tpushq %rdx\n\tpushq %rsi\n\tpushq %rdi\n"                  \
	"\tpushq %r8\n\tpushq %r9\n\tpushq %r10\n\tpushq %r11\n"                                  \
	"\tcall " #func "\n"                                                                      \
	"\tpopq %r11\n\tpopq %r10\n\tpopq %r9\n\tpopq %r8\n"                                      \
	"\tpopq %rdi\n\tpopq %rsi\n\tpopq %rdx\n\tpopq %rcx\n\tpopq %rbp\n"                       \
	"\tret\n"

struct pv_info {
	u32 kernel_rpl;
	int shared_kernel_pmd;
	u16 extra_user_64bit_cs;
	const char *name;
};

struct pv_init_ops {
	unsigned (*patch)(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len);
};

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
	void (*flush)(void);
};

struct pv_time_ops {
	u64 (*sched_clock)(void);
	u64 (*steal_clock)(int cpu);
};

struct pv_cpu_ops {
	unsigned long (*get_debugreg)(int regno);
	void (*set_debugreg)(int regno, unsigned long value);
	void (*clts)(void);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long);
	unsigned long (*read_cr4)(void);
	void (*write_cr4)(unsigned long);
	unsigned long (*read_cr8)(void);
	void (*write_cr8)(unsigned long);
	void (*load_tr_desc)(void);
	void (*load_gdt)(const struct desc_ptr *);
	void (*load_idt)(const struct desc_ptr *);
	void (*store_idt)(struct desc_ptr *);
	void (*set_ldt)(const void *desc, unsigned entries);
	unsigned long (*store_tr)(void);
	void (*load_tls)(struct thread_struct *t, unsigned int cpu);
	void (*load_gs_index)(unsigned int idx);
	void (*write_ldt_entry)(struct desc_struct *ldt, int entrynum, const void *desc);
	void (*write_gdt_entry)(struct desc_struct *, int entrynum, const void *desc, int size);
	void (*write_idt_entry)(struct gate_desc *, int entrynum, const struct gate_desc *gate);
	void (*alloc_ldt)(struct desc_struct *ldt, unsigned entries);
	void (*free_ldt)(struct desc_struct *ldt, unsigned entries);
	void (*load_sp0)(struct tss_struct *tss, struct thread_struct *t);
	void (*set_iopl_mask)(unsigned mask);
	void (*wbinvd)(void);
	void (*io_delay)(void);
	void (*cpuid)(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	u64 (*read_msr)(u32 msr);
	void (*write_msr)(u32 msr, u32 low, u32 high);
	u64 (*read_msr_safe)(u32 msr, int *err);
	int (*write_msr_safe)(u32 msr, u32 low, u32 high);
	u64 (*read_pmc)(int counter);
	/* Reached by jumps from the entry code, never called. */
	void (*usergs_sysret64)(void);
	void (*iret)(void);
	void (*swapgs)(void);
	void (*start_context_switch)(struct task_struct *prev);
	void (*end_context_switch)(struct task_struct *next);
};

struct pv_irq_ops {
	struct paravirt_callee_save save_fl;
	struct paravirt_callee_save restore_fl;
	struct paravirt_callee_save irq_disable;
	struct paravirt_callee_save irq_enable;
	void (*safe_halt)(void);
	void (*halt)(void);
	void (*adjust_exception_frame)(void);
};

struct pv_mmu_ops {
	unsigned long (*read_cr2)(void);
	void (*write_cr2)(unsigned long);
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long);
	void (*activate_mm)(struct mm_struct *prev, struct mm_struct *next);
	void (*dup_mmap)(struct mm_struct *oldmm, struct mm_struct *mm);
	void (*exit_mmap)(struct mm_struct *mm);
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_single)(unsigned long addr);
	void (*flush_tlb_others)(const struct cpumask *cpus, struct mm_struct *mm,
				 unsigned long start, unsigned long end);
	int (*pgd_alloc)(struct mm_struct *mm);
	void (*pgd_free)(struct mm_struct *mm, pgd_t *pgd);
	void (*alloc_pte)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pmd)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pud)(struct mm_struct *mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*set_pte)(pte_t *ptep, pte_t pteval);
	void (*set_pte_at)(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval);
	void (*set_pmd)(pmd_t *pmdp, pmd_t pmdval);
	void (*set_pmd_at)(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp, pmd_t pmdval);
	void (*pte_update)(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
	pte_t (*ptep_modify_prot_start)(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
	void (*ptep_modify_prot_commit)(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
	struct paravirt_callee_save pte_val;
	struct paravirt_callee_save make_pte;
	struct paravirt_callee_save pgd_val;
	struct paravirt_callee_save make_pgd;
	void (*set_pud)(pud_t *pudp, pud_t pudval);
	struct paravirt_callee_save pmd_val;
	struct paravirt_callee_save make_pmd;
	struct paravirt_callee_save pud_val;
	struct paravirt_callee_save make_pud;
	void (*set_pgd)(pgd_t *pgdp, pgd_t pgdval);
	struct pv_lazy_ops lazy_mode;
	/* idx is an enum fixed_addresses (not named here: this header stays light). */
	void (*set_fixmap)(unsigned idx, phys_addr_t phys, pgprot_t flags);
};

struct qspinlock;

struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(struct qspinlock *lock, u32 val);
	struct paravirt_callee_save queued_spin_unlock;
	void (*wait)(u8 *ptr, u8 val);
	void (*kick)(int cpu);
};

/* The six tables end to end: a member's slot number is its patch type. */
struct paravirt_patch_template {
	struct pv_init_ops pv_init_ops;
	struct pv_time_ops pv_time_ops;
	struct pv_cpu_ops pv_cpu_ops;
	struct pv_irq_ops pv_irq_ops;
	struct pv_mmu_ops pv_mmu_ops;
	struct pv_lock_ops pv_lock_ops;
};
static_assert(sizeof(struct paravirt_patch_template) == 91 * sizeof(void *),
	      "91 operation slots");

#define PARAVIRT_PATCH(x) (__builtin_offsetof(struct paravirt_patch_template, x) / sizeof(void *))

enum paravirt_lazy_mode {
	PARAVIRT_LAZY_NONE = 0,
	PARAVIRT_LAZY_MMU = 1,
	PARAVIRT_LAZY_CPU = 2,
};

/* Thread-information flag: switched out while batching page-table updates. */
#define TIF_LAZY_MMU_UPDATES 27

#ifdef __cplusplus
extern "C" {
#endif
extern struct pv_info pv_info;
extern struct pv_init_ops pv_init_ops;
extern struct pv_time_ops pv_time_ops;
extern struct pv_cpu_ops pv_cpu_ops;
extern struct pv_irq_ops pv_irq_ops;
extern struct pv_mmu_ops pv_mmu_ops;
extern struct pv_lock_ops pv_lock_ops;

unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len);
unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start, const char *end);
unsigned paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers,
			     unsigned long addr, u16 site_clobbers, unsigned len);
unsigned paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr, unsigned len);
unsigned paravirt_patch_ident_32(void *insnbuf, unsigned len);
unsigned paravirt_patch_ident_64(void *insnbuf, unsigned len);
unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned len);

/* Shared small implementations. */
void _paravirt_nop(void);
u32 _paravirt_ident_32(u32 x);
u64 _paravirt_ident_64(u64 x);
#ifdef __cplusplus
}
#endif

static_assert(__builtin_offsetof(struct pv_cpu_ops, usergs_sysret64) == 256 &&
	      __builtin_offsetof(struct pv_cpu_ops, iret) == 264 &&
	      __builtin_offsetof(struct pv_cpu_ops, swapgs) == 272 &&
	      __builtin_offsetof(struct pv_irq_ops, irq_disable) == 16 &&
	      __builtin_offsetof(struct pv_irq_ops, irq_enable) == 24 &&
	      __builtin_offsetof(struct pv_irq_ops, adjust_exception_frame) == 48,
	      "entry-code member offsets");
static_assert(PARAVIRT_PATCH(pv_cpu_ops.iret) == 36 && PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64) == 35 &&
	      PARAVIRT_PATCH(pv_cpu_ops.swapgs) == 37 && PARAVIRT_PATCH(pv_irq_ops.irq_disable) == 42 &&
	      PARAVIRT_PATCH(pv_irq_ops.irq_enable) == 43 &&
	      PARAVIRT_PATCH(pv_irq_ops.adjust_exception_frame) == 46,
	      "entry-code site types");

#endif /* __ASSEMBLER__ */
