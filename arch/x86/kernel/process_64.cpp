/*
 * 64-bit task state: the C half of the task switch, the thread set-up of
 * fork, the FS/GS base control of arch_prctl and the register frame of a
 * new program.
 */
#include <varno/personality.h>
#include <varno/mm_space.h>
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/uaccess.h>
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/segment.h>
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/hw_breakpoint.h>
#include <asm/paravirt.h>
#include <asm/special_insns.h>
#include <asm/fpu/internal.h>
#include <asm/extable.h>
#include <varno/kthread.h>
#include <varno/export.h>
#include "process_plan.h"
#include <asm/msr-index.h>
#include <asm/vdso.h>
#include <asm/tls.h>
#include <asm/word_string.h>
#include <varno/syscalls.h>

extern "C" {
DEFINE_PER_CPU(struct irq_stack_union, irq_stack_union);
}

/*
 * The member offsets the switch, entry and user-copy assembly use, as
 * absolute symbols taken from the structure itself. Never called; it only
 * carries the directives.
 */
extern "C" [[gnu::used]] void __switch_to_asm_offsets(void);
extern "C" [[gnu::used]] void __switch_to_asm_offsets(void)
{
	asm volatile(".globl TASK_threadsp\n\t.set TASK_threadsp, %c0\n\t"
		     ".globl TASK_stack_canary\n\t.set TASK_stack_canary, %c1\n\t"
		     ".globl TASK_stack\n\t.set TASK_stack, %c2\n\t"
		     ".globl TASK_addr_limit\n\t.set TASK_addr_limit, %c3"
		     : : "i"(offsetof(struct task_struct, thread.sp)),
			 "i"(offsetof(struct task_struct, stack_canary)),
			 "i"(offsetof(struct task_struct, stack)),
			 "i"(offsetof(struct task_struct, thread.addr_limit)));
}

/* Modules read the address limit inline too (get_fs()): the offset is theirs to link against. */
extern "C" const char TASK_addr_limit[];
EXPORT_SYMBOL(TASK_addr_limit);

static_assert(offsetof(struct task_struct, thread.addr_limit) + sizeof(mm_segment_t) <=
		      sizeof(struct task_addr_limit_span),
	      "get_fs() tells the compiler it reads the task record's first bytes: the limit must lie within them");
static_assert(offsetof(struct irq_stack_union, stack_canary) == 0,
	      "the switch assembly stores the canary at the start of irq_stack_union");


/*
 * Segment-register access. A selector that cannot be loaded (stale state of
 * a switched-out task) does not fail the switch: the register is loaded
 * with the null selector instead.
 */
#define savesegment(seg, value) asm volatile("movl %%" #seg ", %k0" : "=r"(value) : : "memory")

#define loadsegment_or_null(seg, value)                                        \
	asm volatile("1:\tmovl %k0, %%" #seg "\n\t"                            \
		     "jmp 3f\n"                                                 \
		     "2:\tmovl %k1, %%" #seg "\n"                               \
		     "3:\n" _ASM_EXTABLE(1b, 2b)                                \
		     : : "r"((unsigned int)(value)), "r"(0U) : "memory")

/* A faulting FS load leaves FS null (the fix-up handler clears it). */
static inline void loadsegment_fs(unsigned int sel)
{
	asm volatile("1:\tmovl %k0, %%fs\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_clear_fs)
		     : : "r"(sel) : "memory");
}

static inline void load_gs_index(unsigned int sel)
{
	pv_cpu_ops.load_gs_index(sel);
}

enum which_selector { FS, GS };

static void load_selector(enum which_selector which, unsigned int sel)
{
	if (which == FS)
		loadsegment_fs(sel);
	else
		load_gs_index(sel);
}

/*
 * Loads FS or GS for next by the plan of process_plan.h. Inline: a task
 * with a thread pointer (a null selector and a base) meets it at every
 * switch, and the plan is a few tests.
 */
static __always_inline void load_seg_planned(unsigned short prev_index, unsigned long prev_base,
				      unsigned short next_index, unsigned long next_base,
				      enum which_selector which, bool null_seg_bug)
{
	struct seg_load_plan plan = plan_seg_load(prev_index, prev_base, next_index, next_base, null_seg_bug);

	if (plan.load_user_ds_first)
		load_selector(which, __USER_DS);
	if (plan.load_selector)
		load_selector(which, next_index);
	if (plan.write_base)
		wrmsrl(which == FS ? MSR_FS_BASE : MSR_KERNEL_GS_BASE, next_base);
}

/* Loads FS or GS for next (see process_plan.h for the decision). */
static __always_inline void load_seg_legacy(unsigned short prev_index, unsigned long prev_base,
					    unsigned short next_index, unsigned long next_base,
					    enum which_selector which)
{
	const bool null_seg_bug = static_cpu_has_bug(X86_BUG_NULL_SEG);

	/* Kernel threads, and most tasks, switch between null selectors with no base: nothing to do. */
	if (!(prev_index | prev_base | next_index | next_base) && !null_seg_bug)
		return;
	load_seg_planned(prev_index, prev_base, next_index, next_base, which, null_seg_bug);
}

/*
 * Not traced: it is entered on the next task's stack while current is still
 * the previous task, so a graph-tracer return hook would be pushed on one
 * task and popped on the other.
 */
extern "C" notrace struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	int cpu = smp_processor_id();
	struct tss_struct *tss = &per_cpu(cpu_tss, cpu);
	unsigned int fsindex, gsindex;

	fpu_switch_t fpu_switch = switch_fpu_prepare(&prev->fpu, &next->fpu, cpu);

	/* The base registers are never read: a saved base is trusted. */
	savesegment(fs, fsindex);
	if (fsindex)
		prev->fsbase = 0;
	savesegment(gs, gsindex);
	if (gsindex)
		prev->gsbase = 0;
	prev->fsindex = (unsigned short)fsindex;
	prev->gsindex = (unsigned short)gsindex;

	/* Before any selector load, so that TLS selectors resolve to next's descriptors. */
	paravirt_load_tls(next, (unsigned int)cpu);
	arch_end_context_switch(next_p);

	unsigned int es, ds;
	savesegment(es, es);
	prev->es = (unsigned short)es;
	if (unlikely(next->es | prev->es))
		loadsegment_or_null(es, next->es);
	savesegment(ds, ds);
	prev->ds = (unsigned short)ds;
	if (unlikely(next->ds | prev->ds))
		loadsegment_or_null(ds, next->ds);

	/* Most switches are between tasks with neither selector nor base: one test for both. */
	if (unlikely((prev->fsindex | prev->fsbase | next->fsindex | next->fsbase | prev->gsindex | prev->gsbase |
		      next->gsindex | next->gsbase) ||
		     static_cpu_has_bug(X86_BUG_NULL_SEG))) {
		load_seg_legacy(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase, FS);
		load_seg_legacy(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase, GS);
	}

	switch_fpu_finish(&next->fpu, fpu_switch);

	this_cpu_write(current_task, next_p);

	paravirt_load_sp0(tss, next);

	if (unlikely((task_thread_info(next_p)->flags & SWITCH_XTRA_NEXT_MASK) ||
		     (task_thread_info(prev_p)->flags & SWITCH_XTRA_PREV_MASK)))
		__switch_to_xtra(prev_p, next_p, tss);

	if (static_cpu_has(X86_FEATURE_XENPV) && prev->iopl != next->iopl)
		pv_cpu_ops.set_iopl_mask((unsigned int)next->iopl);

	/*
	 * On processors whose SYSRET leaves SS's cached attributes alone, a
	 * task that entered through an interrupt must not return with a
	 * null SS loaded by a previous SYSRET path.
	 */
	if (static_cpu_has_bug(X86_BUG_SYSRET_SS_ATTRS)) {
		unsigned int ss;

		savesegment(ss, ss);
		if (ss != __KERNEL_DS)
			loadsegment_or_null(ss, __KERNEL_DS);
	}

	return prev_p;
}

extern "C" int copy_thread_tls(unsigned long clone_flags, unsigned long sp, unsigned long arg,
			       struct task_struct *p, unsigned long tls)
{
	struct fork_frame *fork_frame;
	struct inactive_task_frame *frame;
	struct pt_regs *childregs;
	struct task_struct *me = current;
	unsigned int sel;
	int err;

	p->thread.sp0 = (unsigned long)task_stack_page(p) + THREAD_SIZE;
	childregs = task_pt_regs(p);
	fork_frame = container_of(childregs, struct fork_frame, regs);
	frame = &fork_frame->frame;
	frame->bp = 0;
	frame->ret_addr = (unsigned long)ret_from_fork;
	p->thread.sp = (unsigned long)fork_frame;
	p->thread.io_bitmap_ptr = nullptr;

	savesegment(gs, sel);
	p->thread.gsindex = (unsigned short)sel;
	p->thread.gsbase = sel ? 0 : me->thread.gsbase;
	savesegment(fs, sel);
	p->thread.fsindex = (unsigned short)sel;
	p->thread.fsbase = sel ? 0 : me->thread.fsbase;
	savesegment(es, sel);
	p->thread.es = (unsigned short)sel;
	savesegment(ds, sel);
	p->thread.ds = (unsigned short)sel;

	/* Cleared a quadword at a time: the byte fill takes a step per byte. */
	static_assert(sizeof(p->thread.ptrace_bps) % 8 == 0 && sizeof(struct pt_regs) % 8 == 0);
	zero_words(p->thread.ptrace_bps, sizeof(p->thread.ptrace_bps));

	if (unlikely(p->flags & PF_KTHREAD)) {
		zero_words(childregs, sizeof(struct pt_regs));
		frame->bx = sp; /* the thread function */
		frame->r12 = arg;
		return 0;
	}

	frame->bx = 0;
	*childregs = *current_pt_regs();
	childregs->ax = 0;
	if (sp)
		childregs->sp = sp;

	err = -ENOMEM;
	if (unlikely(test_tsk_thread_flag(me, TIF_IO_BITMAP))) {
		p->thread.io_bitmap_ptr = (unsigned long *)kmemdup(me->thread.io_bitmap_ptr,
								   IO_BITMAP_BYTES, GFP_KERNEL);
		if (!p->thread.io_bitmap_ptr) {
			p->thread.io_bitmap_max = 0;
			return -ENOMEM;
		}
		set_tsk_thread_flag(p, TIF_IO_BITMAP);
	}

	err = 0;
	if (clone_flags & CLONE_SETTLS) {
		if (task_thread_info(me)->status & TS_COMPAT)
			err = do_set_thread_area(p, -1, (struct user_desc __user *)tls, 0);
		else
			err = (int)do_arch_prctl(p, ARCH_SET_FS, tls);
	}

	if (err && p->thread.io_bitmap_ptr) {
		kfree(p->thread.io_bitmap_ptr);
		p->thread.io_bitmap_max = 0;
	}
	return err;
}

/*
 * The register frame of a freshly loaded program. Selectors are loaded
 * null first on processors whose null load keeps the old base.
 */
static void start_thread_common(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp,
				unsigned int cs, unsigned int ss, unsigned int ds)
{
	WARN_ON_ONCE(regs != current_pt_regs());

	/*
	 * The old program's FS and GS bases go with it. The switch trusts the
	 * saved base of a null selector and writes it back at the next switch
	 * in, so a base left here would reappear under the new program.
	 */
	struct thread_struct *t = &current->thread;
	t->fsindex = 0;
	t->fsbase = 0;
	t->gsindex = 0;
	t->gsbase = 0;

	if (static_cpu_has_bug(X86_BUG_NULL_SEG)) {
		loadsegment_fs(__USER_DS);
		load_gs_index(__USER_DS);
	}
	loadsegment_fs(0);
	loadsegment_or_null(es, ds);
	loadsegment_or_null(ds, ds);
	load_gs_index(0);

	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = cs;
	regs->ss = ss;
	regs->flags = X86_EFLAGS_IF;
	/* The return to user mode must take the full path that restores every register. */
	set_thread_flag(TIF_NOTIFY_RESUME);
}

extern "C" void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	start_thread_common(regs, new_ip, new_sp, __USER_CS, __USER_DS, 0);
}

extern "C" void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp)
{
	start_thread_common(regs, new_ip, new_sp,
			    test_thread_flag(TIF_X32) ? __USER_CS : __USER32_CS, __USER_DS, __USER_DS);
}

extern "C" int force_personality32;

/* Exec: the old program's TLS descriptors and FPU state go. */
extern "C" void flush_thread(void)
{
	struct task_struct *tsk = current;

	flush_ptrace_hw_breakpoint(tsk);
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	/*
	 * This processor's descriptor table still holds the old program's
	 * entries until the next switch in: load the empty ones now, so that
	 * the new program cannot load a selector of the old program's.
	 */
	{
		PreemptGuard guard;
		paravirt_load_tls(&tsk->thread, (unsigned int)smp_processor_id());
	}
	fpu__clear(&tsk->thread.fpu);
}

/*
 * The flavour of the program exec is loading; the address space keeps it too
 * (ia32_compat: the flag number of its 32-bit flavour, 0 for 64-bit).
 */
extern "C" void set_personality_64bit(void)
{
	clear_thread_flag(TIF_IA32);
	clear_thread_flag(TIF_ADDR32);
	clear_thread_flag(TIF_X32);
	if (current->mm)
		current->mm->context.ia32_compat = 0;
	current->personality &= ~READ_IMPLIES_EXEC;
}

extern "C" void set_personality_ia32(bool x32)
{
	set_thread_flag(TIF_ADDR32);
	if (x32) {
		clear_thread_flag(TIF_IA32);
		set_thread_flag(TIF_X32);
		if (current->mm)
			current->mm->context.ia32_compat = TIF_X32;
		current->personality &= ~READ_IMPLIES_EXEC;
		current_thread_info()->status &= ~TS_COMPAT;
	} else {
		set_thread_flag(TIF_IA32);
		clear_thread_flag(TIF_X32);
		if (current->mm)
			current->mm->context.ia32_compat = TIF_IA32;
		current->personality |= (unsigned int)force_personality32;
		current_thread_info()->status |= TS_COMPAT;
	}
}
EXPORT_SYMBOL(set_personality_ia32);

/* Highest base arch_prctl accepts: the top of the user address space less a page. */
#define ARCH_PRCTL_BASE_LIMIT 0x7fffffffefffUL

extern "C" long do_arch_prctl(struct task_struct *task, int code, unsigned long addr)
{
	bool doit = task == current;
	unsigned long base;

	switch (code) {
	case ARCH_SET_GS:
	case ARCH_SET_FS: {
		if (addr > ARCH_PRCTL_BASE_LIMIT)
			return -EPERM;
		int ret = 0;
		PreemptGuard guard;
		if (code == ARCH_SET_GS) {
			task->thread.gsindex = 0;
			task->thread.gsbase = addr;
			if (doit) {
				load_gs_index(0);
				ret = wrmsrl_safe(MSR_KERNEL_GS_BASE, addr);
			}
		} else {
			task->thread.fsindex = 0;
			task->thread.fsbase = addr;
			if (doit) {
				loadsegment_fs(0);
				ret = wrmsrl_safe(MSR_FS_BASE, addr);
			}
		}
		return ret;
	}
	case ARCH_GET_FS:
	case ARCH_GET_GS:
		if (!doit)
			base = code == ARCH_GET_FS ? task->thread.fsbase : task->thread.gsbase;
		else if (code == ARCH_GET_FS)
			rdmsrl(MSR_FS_BASE, base);
		else
			rdmsrl(MSR_KERNEL_GS_BASE, base);
		return put_user(base, (unsigned long __user *)addr) ? -EFAULT : 0;
	case ARCH_MAP_VDSO_X32:
	case ARCH_MAP_VDSO_32:
	case ARCH_MAP_VDSO_64: {
		const struct vdso_image *image = code == ARCH_MAP_VDSO_X32 ? &vdso_image_x32 :
						 code == ARCH_MAP_VDSO_32  ? &vdso_image_32 :
									     &vdso_image_64;
		int err = map_vdso_once(image, addr);
		return err ? err : (long)image->size;
	}
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE2(arch_prctl, int, code, unsigned long, addr)
{
	return do_arch_prctl(current, code, addr);
}

extern "C" unsigned long KSTK_ESP(struct task_struct *task)
{
	return task_pt_regs(task)->sp;
}

/* The debug-status and debug-control values of a processor nobody has armed. */
#define DR6_RESET_VALUE 0xffff0ff0UL
#define DR7_RESET_VALUE 0x400UL

static inline u32 read_pkru(void)
{
	u32 eax, edx;

	asm volatile(".byte 0x0f, 0x01, 0xee" : "=a"(eax), "=d"(edx) : "c"(0));
	return eax;
}

extern "C" void __show_regs(struct pt_regs *regs, int all)
{
	printk(KERN_DEFAULT "RIP: %04lx:[<%016lx>] %pS\n", regs->cs & 0xffff, regs->ip, (void *)regs->ip);
	printk(KERN_DEFAULT "RSP: %04lx:%016lx  EFLAGS: %08lx\n", regs->ss & 0xffff, regs->sp, regs->flags);
	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
	if (!all)
		return;

	unsigned int ds, cs, es, fsindex, gsindex;

	savesegment(ds, ds);
	savesegment(cs, cs);
	savesegment(es, es);
	savesegment(fs, fsindex);
	savesegment(gs, gsindex);
	unsigned long fs = native_read_msr(MSR_FS_BASE);
	unsigned long gs = native_read_msr(MSR_GS_BASE);
	unsigned long shadowgs = native_read_msr(MSR_KERNEL_GS_BASE);

	printk(KERN_DEFAULT "FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", fs, fsindex, gs, gsindex,
	       shadowgs);
	printk(KERN_DEFAULT "CS:  %04x DS: %04x ES: %04x CR0: %016lx\n", cs, ds, es, read_cr0());
	printk(KERN_DEFAULT "CR2: %016lx CR3: %016lx CR4: %016lx\n", read_cr2(), read_cr3(), __read_cr4());

	unsigned long d0 = pv_cpu_ops.get_debugreg(0), d1 = pv_cpu_ops.get_debugreg(1);
	unsigned long d2 = pv_cpu_ops.get_debugreg(2), d3 = pv_cpu_ops.get_debugreg(3);
	unsigned long d6 = pv_cpu_ops.get_debugreg(6), d7 = pv_cpu_ops.get_debugreg(7);

	/* Only ignore when the debug registers are all at their reset values. */
	if (d0 || d1 || d2 || d3 || d6 != DR6_RESET_VALUE || d7 != DR7_RESET_VALUE) {
		printk(KERN_DEFAULT "DR0: %016lx DR1: %016lx DR2: %016lx\n", d0, d1, d2);
		printk(KERN_DEFAULT "DR3: %016lx DR6: %016lx DR7: %016lx\n", d3, d6, d7);
	}

	if (boot_cpu_has(X86_FEATURE_OSPKE))
		printk(KERN_DEFAULT "PKRU: %08x\n", read_pkru());
}
