/*
 * The paravirtual operation tables with their native members, the lazy-update
 * mode guest ports batch with, and the start-up banner.
 *
 * On bare hardware start-up patching (native_patch) turns most call sites into
 * inline instructions or direct calls; the tables stay the fallback for sites
 * that keep their indirect call and for code that runs before patching.
 */
#include <asm/paravirt.h>
#include <asm/tsc.h>
#include <asm/qspinlock.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/switch_to.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/atomic.h>
#include <varno/mm_tables.h>
#include <varno/sched.h>
#include <varno/thread_info.h>
#include <asm/kaiser.h>
#include <varno/kprobes.h>

/*
 * Callee-save members: nothing but rax may change, so these are written in
 * assembly rather than trusted to the compiler's register allocation.
 */
asm(".pushsection .text,\"ax\"\n"
    ".globl __raw_callee_save_native_save_fl\n"
    "__raw_callee_save_native_save_fl:\n\tpushfq\n\tpopq %rax\n\tret\n"
    ".globl __raw_callee_save_native_restore_fl\n"
    "__raw_callee_save_native_restore_fl:\n\tpushq %rdi\n\tpopfq\n\tret\n"
    ".globl __raw_callee_save_native_irq_disable\n"
    "__raw_callee_save_native_irq_disable:\n\tcli\n\tret\n"
    ".globl __raw_callee_save_native_irq_enable\n"
    "__raw_callee_save_native_irq_enable:\n\tsti\n\tret\n"
    /* Releases the lock by clearing its locked byte; no other register changes. */
    ".globl __raw_callee_save___native_queued_spin_unlock\n"
    "__raw_callee_save___native_queued_spin_unlock:\n"
    "\tpushq %rcx\n\tpushq %rdx\n\tpushq %rsi\n\tpushq %rdi\n"
    "\tpushq %r8\n\tpushq %r9\n\tpushq %r10\n\tpushq %r11\n"
    "\tcall __native_queued_spin_unlock\n"
    "\tpopq %r11\n\tpopq %r10\n\tpopq %r9\n\tpopq %r8\n"
    "\tpopq %rdi\n\tpopq %rsi\n\tpopq %rdx\n\tpopq %rcx\n"
    "\tret\n"
    ".popsection\n");

extern "C" {
void __raw_callee_save_native_save_fl(void);
void __raw_callee_save_native_restore_fl(void);
void __raw_callee_save_native_irq_disable(void);
void __raw_callee_save_native_irq_enable(void);
/* entry_64_syscall.S: swapgs, then the 64-bit SYSRET. */
void native_usergs_sysret64(void);
/* entry_64.S: the final IRET, which the entry code's bad-IRET fix-up knows. */
void native_iret(void);
}

extern "C" void __native_queued_spin_unlock(struct qspinlock *lock)
{
	AtomicRef(*((u8 *)lock)).store(0, MemoryOrder::Release);
}

/* Control and debug registers, descriptor tables. */

extern "C" unsigned long native_get_debugreg(int regno)
{
	unsigned long val;

	switch (regno) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(val)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(val)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(val)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(val)); break;
	case 6: asm volatile("mov %%db6, %0" : "=r"(val)); break;
	case 7: asm volatile("mov %%db7, %0" : "=r"(val)); break;
	default: BUG();
	}
	return val;
}

extern "C" void native_set_debugreg(int regno, unsigned long value)
{
	switch (regno) {
	case 0: asm volatile("mov %0, %%db0" : : "r"(value)); break;
	case 1: asm volatile("mov %0, %%db1" : : "r"(value)); break;
	case 2: asm volatile("mov %0, %%db2" : : "r"(value)); break;
	case 3: asm volatile("mov %0, %%db3" : : "r"(value)); break;
	case 6: asm volatile("mov %0, %%db6" : : "r"(value)); break;
	case 7: asm volatile("mov %0, %%db7" : : "r"(value)); break;
	default: BUG();
	}
}

static void native_clts(void) { asm volatile("clts" ::: "memory"); }
static void native_write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
static void native_write_cr2(unsigned long v) { asm volatile("mov %0, %%cr2" : : "r"(v) : "memory"); }
static unsigned long native_read_cr8(void)
{
	unsigned long v;
	asm volatile("mov %%cr8, %0" : "=r"(v));
	return v;
}
static void native_write_cr8(unsigned long v) { asm volatile("mov %0, %%cr8" : : "r"(v) : "memory"); }
static void native_wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }
static void native_swapgs(void) { asm volatile("swapgs" ::: "memory"); }
static void native_set_iopl_mask(unsigned mask) {}

/* GDT slots: 8 task state (two slots), 10 LDT (two slots), 12-14 thread-local storage. */
enum : int {
	GDT_TSS = 8,
	GDT_LDT = 10,
	GDT_TLS_MIN = 12,
	DESC_LDT = 2,
	DESC_TSS = 9,
};

extern "C" void native_load_tr_desc(void)
{
	asm volatile("ltr %w0" : : "q"(GDT_TSS * 8));
}

extern "C" unsigned long native_store_tr(void)
{
	unsigned long tr;

	asm volatile("str %0" : "=r"(tr));
	return tr;
}

extern "C" void native_load_gdt(const struct desc_ptr *dtr)
{
	asm volatile("lgdt %0" : : "m"(*dtr));
}

extern "C" void native_load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" : : "m"(*dtr));
}

extern "C" void native_store_idt(struct desc_ptr *dtr)
{
	asm volatile("sidt %0" : "=m"(*dtr));
}

extern "C" void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	/* System descriptors (LDT, task state) take two slots in long mode. */
	size_t size = (type == DESC_LDT || type == DESC_TSS) ? 16 : 8;

	memcpy((u8 *)gdt + entry * 8, desc, size);
}

extern "C" void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
	memcpy((u8 *)ldt + entry * 8, desc, 8);
}

extern "C" void native_set_ldt(const void *addr, unsigned entries)
{
	if (entries == 0) {
		asm volatile("lldt %w0" : : "q"(0));
		return;
	}

	unsigned long base = (unsigned long)addr;
	unsigned limit = entries * 8 - 1;
	u8 d[16] = {};
	d[0] = (u8)limit;
	d[1] = (u8)(limit >> 8);
	d[2] = (u8)base;
	d[3] = (u8)(base >> 8);
	d[4] = (u8)(base >> 16);
	d[5] = 0x82; /* present, LDT */
	d[6] = (u8)((limit >> 16) & 0xf);
	d[7] = (u8)(base >> 24);
	u32 high = (u32)(base >> 32);
	memcpy(d + 8, &high, sizeof(high));

	unsigned cpu = smp_processor_id();
	pv_cpu_ops.write_gdt_entry(per_cpu(gdt_page, cpu).gdt, GDT_LDT, d, DESC_LDT);
	asm volatile("lldt %w0" : : "q"(GDT_LDT * 8));
}

/* The task's three TLS descriptors into this processor's GDT. */
extern "C" void native_load_tls(struct thread_struct *t, unsigned int cpu)
{
	struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;

	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

/* The top of the task's kernel stack, where entries from user mode land. */
extern "C" void native_load_sp0(struct tss_struct *tss, struct thread_struct *thread)
{
	tss->x86_tss.sp0 = thread->sp0;
}

static void io_delay_op(void) { native_io_delay(); }
static void cpuid_op(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { native_cpuid(eax, ebx, ecx, edx); }
static u64 read_msr_op(u32 msr) { return native_read_msr(msr); }
static void write_msr_op(u32 msr, u32 low, u32 high) { native_write_msr(msr, low, high); }
static u64 read_msr_safe_op(u32 msr, int *err) { return native_read_msr_safe(msr, err); }
static int write_msr_safe_op(u32 msr, u32 low, u32 high) { return native_write_msr_safe(msr, low, high); }
static u64 read_pmc_op(int counter) { return native_read_pmc(counter); }

static void set_fixmap_op(unsigned idx, phys_addr_t phys, pgprot_t flags)
{
	native_set_fixmap((enum fixed_addresses)idx, phys, flags);
}

/* Time. */

extern "C" u64 native_steal_clock(int cpu)
{
	return 0;
}


/* Interrupt flag and halting: out-of-line copies of the inline forms. */
static void safe_halt_op(void) { native_safe_halt(); }
static void halt_op(void) { native_halt(); }

/* Address-space operations. */

static unsigned long read_cr2_op(void) { return native_read_cr2(); }
static unsigned long read_cr3_op(void) { return native_read_cr3(); }
static void write_cr3_op(unsigned long v) { native_write_cr3(v); }
static unsigned long read_cr0_op(void) { return native_read_cr0(); }
static unsigned long read_cr4_op(void) { return native_read_cr4(); }
static void write_cr4_op(unsigned long v) { native_write_cr4(v); }

/* Reload CR3: every non-global translation goes. */
extern "C" void native_flush_tlb(void)
{
	preempt_disable();
	kaiser_flush_tlb_on_return_to_user();
	native_write_cr3(native_read_cr3());
	preempt_enable();
}

static bool this_cpu_has_feature(unsigned bit)
{
	return cpu_has(this_cpu_ptr(&cpu_info), bit);
}

extern "C" void native_flush_tlb_global(void)
{
	if (this_cpu_has_feature(X86_FEATURE_INVPCID)) {
		/* Type 2: every context, global entries included. */
		struct {
			u64 d[2];
		} desc = { { 0, 0 } };
		asm volatile("invpcid %0, %1" : : "m"(desc), "r"(2UL) : "memory");
		return;
	}

	unsigned long flags;
	local_irq_save(flags);
	unsigned long cr4 = this_cpu_read(cpu_tlbstate.cr4);
	if (cr4 & X86_CR4_PGE) {
		/* Clearing PGE drops the global entries too. */
		native_write_cr4(cr4 & ~X86_CR4_PGE);
		native_write_cr4(cr4);
	} else {
		native_flush_tlb();
	}
	local_irq_restore(flags);
}

extern "C" void native_flush_tlb_single(unsigned long addr)
{
	/* The user context (PCID 0x80) holds shadow translations of the page too. */
	if (kaiser_enabled) {
		if (this_cpu_has_feature(X86_FEATURE_INVPCID_SINGLE)) {
			struct {
				u64 d[2];
			} desc = { { X86_CR3_PCID_ASID_USER, addr } };
			asm volatile("invpcid %0, %1" : : "m"(desc), "r"(0UL) : "memory");
		} else {
			kaiser_flush_tlb_on_return_to_user();
		}
	}
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

extern "C" int __paravirt_pgd_alloc(struct mm_struct *mm)
{
	return 0;
}

static void set_pte_op(pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }
static void set_pmd_op(pmd_t *pmdp, pmd_t pmd) { native_set_pmd(pmdp, pmd); }
static void set_pud_op(pud_t *pudp, pud_t pud) { native_set_pud(pudp, pud); }
static void set_pgd_op(pgd_t *pgdp, pgd_t pgd) { native_set_pgd(pgdp, pgd); }

static void native_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	native_set_pte(ptep, pte);
}

static void native_set_pmd_at(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp, pmd_t pmd)
{
	native_set_pmd(pmdp, pmd);
}

extern "C" pte_t __ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	/* Cleared atomically, so the hardware's accessed and dirty bits are not lost. */
	pte_t old = { AtomicRef(ptep->pte).exchange((pteval_t)0, MemoryOrder::SeqCst) };

	pv_mmu_ops.pte_update(mm, addr, ptep);
	return old;
}

extern "C" void __ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep,
					  pte_t pte)
{
	(pv_mmu_ops.set_pte_at)(mm, addr, ptep, pte);
}

/* The tables. */

#define NOP_OP(type) ((type)(void *)_paravirt_nop)
#define IDENT64(x) { (void *)_paravirt_ident_64 }

extern "C" {
constinit struct pv_info pv_info = {
	.kernel_rpl = 0,
	.shared_kernel_pmd = 1,
	.extra_user_64bit_cs = 0x33,
	.name = "bare hardware",
};

constinit struct pv_init_ops pv_init_ops = {
	.patch = native_patch,
};

constinit struct pv_time_ops pv_time_ops = {
	.sched_clock = native_sched_clock,
	.steal_clock = native_steal_clock,
};

constinit struct pv_cpu_ops pv_cpu_ops = {
	.get_debugreg = native_get_debugreg,
	.set_debugreg = native_set_debugreg,
	.clts = native_clts,
	.read_cr0 = read_cr0_op,
	.write_cr0 = native_write_cr0,
	.read_cr4 = read_cr4_op,
	.write_cr4 = write_cr4_op,
	.read_cr8 = native_read_cr8,
	.write_cr8 = native_write_cr8,
	.load_tr_desc = native_load_tr_desc,
	.load_gdt = native_load_gdt,
	.load_idt = native_load_idt,
	.store_idt = native_store_idt,
	.set_ldt = native_set_ldt,
	.store_tr = native_store_tr,
	.load_tls = native_load_tls,
	.load_gs_index = native_load_gs_index,
	.write_ldt_entry = native_write_ldt_entry,
	.write_gdt_entry = native_write_gdt_entry,
	.write_idt_entry = native_write_idt_entry,
	.alloc_ldt = NOP_OP(void (*)(struct desc_struct *, unsigned)),
	.free_ldt = NOP_OP(void (*)(struct desc_struct *, unsigned)),
	.load_sp0 = native_load_sp0,
	.set_iopl_mask = native_set_iopl_mask,
	.wbinvd = native_wbinvd,
	.io_delay = io_delay_op,
	.cpuid = cpuid_op,
	.read_msr = read_msr_op,
	.write_msr = write_msr_op,
	.read_msr_safe = read_msr_safe_op,
	.write_msr_safe = write_msr_safe_op,
	.read_pmc = read_pmc_op,
	.usergs_sysret64 = native_usergs_sysret64,
	.iret = native_iret,
	.swapgs = native_swapgs,
	.start_context_switch = NOP_OP(void (*)(struct task_struct *)),
	.end_context_switch = NOP_OP(void (*)(struct task_struct *)),
};

constinit struct pv_irq_ops pv_irq_ops = {
	.save_fl = { (void *)__raw_callee_save_native_save_fl },
	.restore_fl = { (void *)__raw_callee_save_native_restore_fl },
	.irq_disable = { (void *)__raw_callee_save_native_irq_disable },
	.irq_enable = { (void *)__raw_callee_save_native_irq_enable },
	.safe_halt = safe_halt_op,
	.halt = halt_op,
	.adjust_exception_frame = _paravirt_nop,
};

/* Read-only once start-up ends: a guest port replaces members before that. */
[[gnu::section(".data..ro_after_init")]]
constinit struct pv_mmu_ops pv_mmu_ops = {
	.read_cr2 = read_cr2_op,
	.write_cr2 = native_write_cr2,
	.read_cr3 = read_cr3_op,
	.write_cr3 = write_cr3_op,
	.activate_mm = NOP_OP(void (*)(struct mm_struct *, struct mm_struct *)),
	.dup_mmap = NOP_OP(void (*)(struct mm_struct *, struct mm_struct *)),
	.exit_mmap = NOP_OP(void (*)(struct mm_struct *)),
	.flush_tlb_user = native_flush_tlb,
	.flush_tlb_kernel = native_flush_tlb_global,
	.flush_tlb_single = native_flush_tlb_single,
	.flush_tlb_others = native_flush_tlb_others,
	.pgd_alloc = __paravirt_pgd_alloc,
	.pgd_free = NOP_OP(void (*)(struct mm_struct *, pgd_t *)),
	.alloc_pte = NOP_OP(void (*)(struct mm_struct *, unsigned long)),
	.alloc_pmd = NOP_OP(void (*)(struct mm_struct *, unsigned long)),
	.alloc_pud = NOP_OP(void (*)(struct mm_struct *, unsigned long)),
	.release_pte = NOP_OP(void (*)(unsigned long)),
	.release_pmd = NOP_OP(void (*)(unsigned long)),
	.release_pud = NOP_OP(void (*)(unsigned long)),
	.set_pte = set_pte_op,
	.set_pte_at = native_set_pte_at,
	.set_pmd = set_pmd_op,
	.set_pmd_at = native_set_pmd_at,
	.pte_update = NOP_OP(void (*)(struct mm_struct *, unsigned long, pte_t *)),
	.ptep_modify_prot_start = __ptep_modify_prot_start,
	.ptep_modify_prot_commit = __ptep_modify_prot_commit,
	.pte_val = IDENT64(pte_val),
	.make_pte = IDENT64(make_pte),
	.pgd_val = IDENT64(pgd_val),
	.make_pgd = IDENT64(make_pgd),
	.set_pud = set_pud_op,
	.pmd_val = IDENT64(pmd_val),
	.make_pmd = IDENT64(make_pmd),
	.pud_val = IDENT64(pud_val),
	.make_pud = IDENT64(make_pud),
	.set_pgd = set_pgd_op,
	.lazy_mode = { _paravirt_nop, _paravirt_nop, _paravirt_nop },
	.set_fixmap = set_fixmap_op,
};

constinit struct pv_lock_ops pv_lock_ops = {
	.queued_spin_lock_slowpath = native_queued_spin_lock_slowpath,
	.queued_spin_unlock = { (void *)__raw_callee_save___native_queued_spin_unlock },
	.wait = NOP_OP(void (*)(u8 *, u8)),
	.kick = NOP_OP(void (*)(int)),
};
}

EXPORT_SYMBOL_GPL(pv_info);
EXPORT_SYMBOL(pv_time_ops);
EXPORT_SYMBOL(pv_cpu_ops);
EXPORT_SYMBOL(pv_irq_ops);
EXPORT_SYMBOL(pv_mmu_ops);
EXPORT_SYMBOL(pv_lock_ops);

/* Guest features, off on bare hardware. */
extern "C" {
constinit DEFINE_STATIC_KEY_FALSE(paravirt_steal_enabled);
constinit DEFINE_STATIC_KEY_FALSE(paravirt_steal_rq_enabled);
constinit DEFINE_STATIC_KEY_FALSE(paravirt_ticketlocks_enabled);
}
EXPORT_SYMBOL(paravirt_ticketlocks_enabled);

/* Lazy-update mode. */

extern "C" {
DEFINE_PER_CPU(enum paravirt_lazy_mode, paravirt_lazy_mode);
}

static void enter_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode) != PARAVIRT_LAZY_NONE);
	this_cpu_write(paravirt_lazy_mode, mode);
}

static void leave_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode) != mode);
	this_cpu_write(paravirt_lazy_mode, PARAVIRT_LAZY_NONE);
}

extern "C" void paravirt_enter_lazy_mmu(void)
{
	enter_lazy(PARAVIRT_LAZY_MMU);
}

extern "C" void paravirt_leave_lazy_mmu(void)
{
	leave_lazy(PARAVIRT_LAZY_MMU);
}

extern "C" void paravirt_start_context_switch(struct task_struct *prev)
{
	BUG_ON(preemptible());

	if (this_cpu_read(paravirt_lazy_mode) == PARAVIRT_LAZY_MMU) {
		arch_leave_lazy_mmu_mode();
		set_ti_thread_flag(task_thread_info(prev), TIF_LAZY_MMU_UPDATES);
	}
	enter_lazy(PARAVIRT_LAZY_CPU);
}

extern "C" void paravirt_end_context_switch(struct task_struct *next)
{
	BUG_ON(preemptible());

	leave_lazy(PARAVIRT_LAZY_CPU);
	if (test_and_clear_ti_thread_flag(task_thread_info(next), TIF_LAZY_MMU_UPDATES))
		arch_enter_lazy_mmu_mode();
}

extern "C" enum paravirt_lazy_mode paravirt_get_lazy_mode(void)
{
	/* An interrupt handler never batches for the code it interrupted. */
	if (in_interrupt())
		return PARAVIRT_LAZY_NONE;
	return this_cpu_read(paravirt_lazy_mode);
}

extern "C" void paravirt_flush_lazy_mmu(void)
{
	preempt_disable();
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU) {
		pv_mmu_ops.lazy_mode.leave();
		pv_mmu_ops.lazy_mode.enter();
	}
	preempt_enable();
}

extern "C" void default_banner(void)
{
	printk(KERN_INFO "Booting paravirtualized kernel on %s\n", pv_info.name);
}

/* The trap paths' descriptor-table and debug-register accesses: never probed. */
NOKPROBE_SYMBOL(native_load_idt);
NOKPROBE_SYMBOL(native_set_debugreg);
NOKPROBE_SYMBOL(native_get_debugreg);
