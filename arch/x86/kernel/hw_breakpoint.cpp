/*
 * x86 hardware breakpoints: the four debug-address registers of each
 * processor as slots for breakpoint events, their DR7 encoding, the
 * debug-exception handler that dispatches hits to events, and the
 * debug-register emulation and single-stepping of ptrace.
 */
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/irqflags.h>
#include <varno/rcupdate.h>
#include <varno/kdebug.h>
#include <varno/notifier.h>
#include <varno/hw_breakpoint.h>
#include <varno/ptrace.h>
#include <varno/sched/mm.h>
#include <asm/hw_breakpoint.h>
#include <asm/user.h>
#include <asm/processor.h>
#include <asm/paravirt.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/segment.h>
#include <asm/tls.h>
#include <asm/mmu.h>

#define TASK_SIZE_MAX  0x7ffffffff000UL
#define X86_EFLAGS_TF  0x100UL
#define X86_EFLAGS_RF  0x10000UL
#define DEBUGCTLMSR_BTF (1UL << 1)

extern "C" {
/* Per processor: the event in each slot, the addresses in DR0-DR3, DR7. */
DEFINE_PER_CPU(unsigned long, cpu_dr7);
DEFINE_PER_CPU(struct perf_event *, bp_per_reg[HBP_NUM]);
DEFINE_PER_CPU(unsigned long, cpu_debugreg[HBP_NUM]);
}

static void set_debugreg(unsigned long val, int reg) { pv_cpu_ops.set_debugreg(reg, val); }
static unsigned long get_debugreg(int reg) { return pv_cpu_ops.get_debugreg(reg); }

extern "C" unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
	unsigned long bp_info = (len | type) & 0xf;

	bp_info <<= (DR_CONTROL_SHIFT + drnum * DR_CONTROL_SIZE);
	bp_info |= (DR_GLOBAL_ENABLE << (drnum * DR_ENABLE_SIZE)) | DR_GLOBAL_SLOWDOWN;
	return bp_info;
}

extern "C" int decode_dr7(unsigned long dr7, int bpnum, unsigned *len, unsigned *type)
{
	unsigned int bp_info = (unsigned int)(dr7 >> (DR_CONTROL_SHIFT + bpnum * DR_CONTROL_SIZE));

	*len = (bp_info & 0xc) | 0x40;
	*type = (bp_info & 0x3) | 0x80;
	return (int)((dr7 >> (bpnum * DR_ENABLE_SIZE)) & 0x3);
}

extern "C" int arch_install_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = &bp->hw.info;
	int i;

	for (i = 0; i < HBP_NUM; i++) {
		struct perf_event **slot = this_cpu_ptr(&bp_per_reg[i]);

		if (!*slot) {
			*slot = bp;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return -EBUSY;

	set_debugreg(info->address, i);
	this_cpu_write(cpu_debugreg[i], info->address);

	unsigned long *dr7 = this_cpu_ptr(&cpu_dr7);
	*dr7 |= encode_dr7(i, info->len, info->type);
	set_debugreg(*dr7, 7);
	if (info->mask)
		set_dr_addr_mask(info->mask, i);
	return 0;
}

extern "C" void arch_uninstall_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = &bp->hw.info;
	int i;

	for (i = 0; i < HBP_NUM; i++) {
		struct perf_event **slot = this_cpu_ptr(&bp_per_reg[i]);

		if (*slot == bp) {
			*slot = nullptr;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return;

	/* The slot's own bits: the exact-match bit stays for the others. */
	unsigned long *dr7 = this_cpu_ptr(&cpu_dr7);
	*dr7 &= ~(encode_dr7(i, info->len, info->type) & ~DR_GLOBAL_SLOWDOWN);
	set_debugreg(*dr7, 7);
	if (info->mask)
		set_dr_addr_mask(0, i);
}

extern "C" int arch_check_bp_in_kernelspace(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = &bp->hw.info;
	unsigned long va = info->address;
	unsigned long len = 0;

	switch (info->len) {
	case X86_BREAKPOINT_LEN_1: len = 1; break;
	case X86_BREAKPOINT_LEN_2: len = 2; break;
	case X86_BREAKPOINT_LEN_4: len = 4; break;
	case X86_BREAKPOINT_LEN_8: len = 8; break;
	}
	if (info->mask)
		len = info->mask + 1;
	return va >= TASK_SIZE_MAX || va + len - 1 >= TASK_SIZE_MAX;
}

extern "C" int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type)
{
	switch (x86_type) {
	case X86_BREAKPOINT_EXECUTE:
		if (x86_len != X86_BREAKPOINT_LEN_X)
			return -EINVAL;
		*gen_type = HW_BREAKPOINT_X;
		*gen_len = sizeof(long);
		return 0;
	case X86_BREAKPOINT_WRITE:
		*gen_type = HW_BREAKPOINT_W;
		break;
	case X86_BREAKPOINT_RW:
		*gen_type = HW_BREAKPOINT_W | HW_BREAKPOINT_R;
		break;
	default:
		return -EINVAL;
	}

	switch (x86_len) {
	case X86_BREAKPOINT_LEN_1: *gen_len = HW_BREAKPOINT_LEN_1; break;
	case X86_BREAKPOINT_LEN_2: *gen_len = HW_BREAKPOINT_LEN_2; break;
	case X86_BREAKPOINT_LEN_4: *gen_len = HW_BREAKPOINT_LEN_4; break;
	case X86_BREAKPOINT_LEN_8: *gen_len = HW_BREAKPOINT_LEN_8; break;
	default: return -EINVAL;
	}
	return 0;
}

static int arch_build_bp_info(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = &bp->hw.info;

	info->address = bp->attr.bp_addr;
	/* Set again below only for a range: an execute breakpoint never keeps a former range's mask. */
	info->mask = 0;

	switch (bp->attr.bp_type) {
	case HW_BREAKPOINT_W:
		info->type = X86_BREAKPOINT_WRITE;
		break;
	case HW_BREAKPOINT_W | HW_BREAKPOINT_R:
		info->type = X86_BREAKPOINT_RW;
		break;
	case HW_BREAKPOINT_X:
		/* No execute breakpoint in code the kernel must not trap in. */
		if (info->address >= TASK_SIZE_MAX && within_kprobe_blacklist(info->address))
			return -EINVAL;
		info->type = X86_BREAKPOINT_EXECUTE;
		/* An execute breakpoint covers one instruction start: its length is the word size. */
		if (bp->attr.bp_len == sizeof(long)) {
			info->len = X86_BREAKPOINT_LEN_X;
			return 0;
		}
		[[fallthrough]];
	default:
		return -EINVAL;
	}

	switch (bp->attr.bp_len) {
	case HW_BREAKPOINT_LEN_1: info->len = X86_BREAKPOINT_LEN_1; break;
	case HW_BREAKPOINT_LEN_2: info->len = X86_BREAKPOINT_LEN_2; break;
	case HW_BREAKPOINT_LEN_4: info->len = X86_BREAKPOINT_LEN_4; break;
	case HW_BREAKPOINT_LEN_8: info->len = X86_BREAKPOINT_LEN_8; break;
	default:
		/* A range: a power of two, aligned to itself, on processors that can mask. */
		if (!bp->attr.bp_len || (bp->attr.bp_len & (bp->attr.bp_len - 1)))
			return -EINVAL;
		if (bp->attr.bp_addr & (bp->attr.bp_len - 1))
			return -EINVAL;
		if (!boot_cpu_has(X86_FEATURE_BPEXT))
			return -EOPNOTSUPP;
		info->mask = bp->attr.bp_len - 1;
		info->len = X86_BREAKPOINT_LEN_1;
	}
	return 0;
}

extern "C" int arch_validate_hwbkpt_settings(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = &bp->hw.info;
	unsigned long align = 0;
	int ret = arch_build_bp_info(bp);

	if (ret)
		return ret;

	switch (info->len) {
	case X86_BREAKPOINT_LEN_1:
		align = 0;
		if (info->mask)
			align = info->mask;
		break;
	case X86_BREAKPOINT_LEN_2: align = 1; break;
	case X86_BREAKPOINT_LEN_4: align = 3; break;
	case X86_BREAKPOINT_LEN_8: align = 7; break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	if (info->address & align)
		return -EINVAL;
	return 0;
}

extern "C" int hw_breakpoint_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_DEBUG)
		return NOTIFIER_RESULT_DONE;

	struct die_args *args = (struct die_args *)data;
	unsigned long *dr6_p = (unsigned long *)args->err;
	unsigned long dr6 = *dr6_p;
	int rc = NOTIFIER_RESULT_STOP;

	/* Steps and hits of no slot are the trap's to handle. */
	if ((dr6 & DR_STEP) || !(dr6 & DR_TRAP_BITS))
		return NOTIFIER_RESULT_DONE;

	unsigned long dr7 = get_debugreg(7);
	set_debugreg(0UL, 7);
	current->thread.debugreg6 &= ~DR_TRAP_BITS;

	preempt_disable();
	for (int i = 0; i < HBP_NUM; ++i) {
		if (likely(!(dr6 & (DR_TRAP0 << i))))
			continue;
		/* The hit is consumed here. */
		(*dr6_p) &= ~(DR_TRAP0 << i);

		rcu_read_lock();
		struct perf_event *bp = this_cpu_read(bp_per_reg[i]);
		if (!bp) {
			rcu_read_unlock();
			break;
		}
		perf_bp_event(bp, args->regs);
		/* Let the instruction run on return instead of trapping again. */
		if (bp->hw.info.type == X86_BREAKPOINT_EXECUTE)
			args->regs->flags |= X86_EFLAGS_RF;
		rcu_read_unlock();
	}

	/* A ptrace breakpoint fired, or DR6 shows more than slot hits: the trap goes on. */
	if ((current->thread.debugreg6 & DR_TRAP_BITS) || (dr6 & ~DR_TRAP_BITS))
		rc = NOTIFIER_RESULT_DONE;

	set_debugreg(dr7, 7);
	preempt_enable();
	return rc;
}

extern "C" void hw_breakpoint_pmu_read(struct perf_event *) {}

extern "C" void hw_breakpoint_restore(void)
{
	set_debugreg(__this_cpu_read(cpu_debugreg[0]), 0);
	set_debugreg(__this_cpu_read(cpu_debugreg[1]), 1);
	set_debugreg(__this_cpu_read(cpu_debugreg[2]), 2);
	set_debugreg(__this_cpu_read(cpu_debugreg[3]), 3);
	set_debugreg(current->thread.debugreg6, 6);
	set_debugreg(__this_cpu_read(cpu_dr7), 7);
}

/* The debug registers of ptrace: each slot a user breakpoint event of the tracee. */

/* Drop the slots' events, clear their pointers, then the status and control words. */
static noinline void flush_ptrace_state_slots(struct thread_struct *t)
{
	for (int i = 0; i < HBP_NUM; i++) {
		if (t->ptrace_bps[i])
			unregister_hw_breakpoint(t->ptrace_bps[i]);
		t->ptrace_bps[i] = nullptr;
	}
	t->debugreg6 = 0;
	t->ptrace_dr7 = 0;
}

/*
 * Every exit and exec comes here, nearly always for a task that was never
 * traced with a breakpoint: all four slots empty is one test, and the
 * unregistering walk, out of line, needs no frame then.
 */
extern "C" void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;

	static_assert(HBP_NUM == 4, "the empty test reads every slot");
	if (unlikely(t->ptrace_bps[0] || t->ptrace_bps[1] || t->ptrace_bps[2] || t->ptrace_bps[3]))
		return flush_ptrace_state_slots(t);
	t->debugreg6 = 0;
	t->ptrace_dr7 = 0;
}

extern "C" void aout_dump_debugregs(struct user *dump)
{
	struct thread_struct *thread = &current->thread;
	unsigned long dr7 = 0;

	for (int i = 0; i < HBP_NUM; i++) {
		struct perf_event *bp = thread->ptrace_bps[i];

		if (bp && !bp->attr.disabled) {
			dump->u_debugreg[i] = bp->attr.bp_addr;
			dr7 |= encode_dr7(i, bp->hw.info.len, bp->hw.info.type);
		} else {
			dump->u_debugreg[i] = 0;
		}
	}
	dump->u_debugreg[4] = 0;
	dump->u_debugreg[5] = 0;
	dump->u_debugreg[6] = current->thread.debugreg6;
	dump->u_debugreg[7] = dr7;
}

static void ptrace_triggered(struct perf_event *bp, struct perf_sample_data *, struct pt_regs *)
{
	struct thread_struct *thread = &current->thread;

	for (int i = 0; i < HBP_NUM; i++) {
		if (thread->ptrace_bps[i] == bp) {
			thread->debugreg6 |= (DR_TRAP0 << i);
			break;
		}
	}
}

/* DR7 as the tracer sees it: the enabled events, encoded. */
static unsigned long ptrace_get_dr7(struct perf_event *bp[])
{
	unsigned long dr7 = 0;

	for (int i = 0; i < HBP_NUM; i++)
		if (bp[i] && !bp[i]->attr.disabled)
			dr7 |= encode_dr7(i, bp[i]->hw.info.len, bp[i]->hw.info.type);
	return dr7;
}

static struct perf_event *ptrace_register_breakpoint(struct task_struct *tsk, int len, int type,
						     unsigned long addr, bool disabled)
{
	struct perf_event_attr attr = {};
	int bp_len, bp_type;
	int err = arch_bp_generic_fields(len, type, &bp_len, &bp_type);

	if (err)
		return (struct perf_event *)ERR_PTR(err);

	attr.type = PERF_TYPE_BREAKPOINT;
	attr.size = PERF_ATTR_SIZE_VER5;
	attr.sample_period = 1;
	attr.pinned = 1;
	attr.exclude_kernel = 1;
	attr.bp_addr = addr;
	attr.bp_len = (u64)bp_len;
	attr.bp_type = (u32)bp_type;
	attr.disabled = disabled;

	return register_user_hw_breakpoint(&attr, ptrace_triggered, nullptr, tsk);
}

static int ptrace_modify_breakpoint(struct perf_event *bp, int len, int type, int disabled)
{
	struct perf_event_attr attr = bp->attr;
	int gen_len, gen_type;
	int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);

	if (err)
		return err;
	attr.bp_len = (u64)gen_len;
	attr.bp_type = (u32)gen_type;
	attr.disabled = disabled;
	return modify_user_hw_breakpoint(bp, &attr);
}

static int ptrace_write_dr7(struct task_struct *tsk, unsigned long data)
{
	struct thread_struct *thread = &tsk->thread;
	unsigned long old_dr7 = ptrace_get_dr7(thread->ptrace_bps);
	bool second_pass = false;
	int first_err = 0;
	int rc = 0;

	data &= ~DR_CONTROL_RESERVED;
restore:
	rc = 0;
	for (int i = 0; i < HBP_NUM; i++) {
		unsigned len, type;
		int enabled = decode_dr7(data, i, &len, &type);
		struct perf_event *bp = thread->ptrace_bps[i];

		if (!bp) {
			if (!enabled)
				continue;
			bp = ptrace_register_breakpoint(tsk, (int)len, (int)type, 0, false);
			if (IS_ERR(bp)) {
				rc = (int)PTR_ERR(bp);
				break;
			}
			thread->ptrace_bps[i] = bp;
			continue;
		}

		rc = ptrace_modify_breakpoint(bp, (int)len, (int)type, !enabled);
		if (rc)
			break;
	}

	if (rc && !second_pass) {
		/* Put every slot back as it was; the first error is the answer. */
		first_err = rc;
		second_pass = true;
		data = old_dr7;
		goto restore;
	}
	WARN_ON_ONCE(second_pass && rc);
	return first_err;
}

extern "C" unsigned long ptrace_get_debugreg(struct task_struct *tsk, int n)
{
	struct thread_struct *thread = &tsk->thread;

	if (n < HBP_NUM) {
		struct perf_event *bp = thread->ptrace_bps[n];
		return bp ? bp->hw.info.address : 0;
	}
	if (n == 6)
		return thread->debugreg6;
	if (n == 7)
		return thread->ptrace_dr7;
	return 0;
}

static int ptrace_set_breakpoint_addr(struct task_struct *tsk, int nr, unsigned long addr)
{
	struct thread_struct *t = &tsk->thread;
	struct perf_event *bp = t->ptrace_bps[nr];

	if (!bp) {
		/* A disabled placeholder: DR7 decides its kind later. */
		bp = ptrace_register_breakpoint(tsk, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, addr, true);
		if (IS_ERR(bp))
			return (int)PTR_ERR(bp);
		t->ptrace_bps[nr] = bp;
		return 0;
	}

	struct perf_event_attr attr = bp->attr;
	attr.bp_addr = addr;
	return modify_user_hw_breakpoint(bp, &attr);
}

extern "C" int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val)
{
	struct thread_struct *thread = &tsk->thread;
	int rc = -EIO;

	if (n < HBP_NUM) {
		rc = ptrace_set_breakpoint_addr(tsk, n, val);
	} else if (n == 6) {
		thread->debugreg6 = val;
		rc = 0;
	} else if (n == 7) {
		rc = ptrace_write_dr7(tsk, val);
		if (!rc)
			thread->ptrace_dr7 = val;
	}
	return rc;
}

/* Single-stepping. */

static bool user_64bit_mode(const struct pt_regs *regs)
{
	return regs->cs == __USER_CS || (pv_info.extra_user_64bit_cs && regs->cs == pv_info.extra_user_64bit_cs);
}

extern "C" void set_task_blockstep(struct task_struct *task, bool on)
{
	unsigned long flags;

	local_irq_save(flags);
	unsigned long debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);
	if (on) {
		debugctl |= DEBUGCTLMSR_BTF;
		set_tsk_thread_flag(task, TIF_BLOCKSTEP);
	} else {
		debugctl &= ~DEBUGCTLMSR_BTF;
		clear_tsk_thread_flag(task, TIF_BLOCKSTEP);
	}
	if (task == current)
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	local_irq_restore(flags);
}

extern "C" unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
	unsigned long addr = regs->ip;
	unsigned long seg = regs->cs;

	if (!(seg & SEGMENT_LDT))
		return addr;

	/* A code segment of the LDT: its base counts. */
	struct mm_struct *mm = child->mm;
	if (!mm)
		return (unsigned long)-1L;
	seg >>= 3;
	MutexGuard guard(mm->context.lock);
	struct ldt_struct *ldt = mm->context.ldt;
	if (unlikely(!ldt || seg >= (unsigned long)ldt->size)) {
		addr = (unsigned long)-1L;
	} else {
		struct desc_struct *desc = &ldt->entries[seg];
		unsigned long base = desc_base(desc);

		/* A 16-bit segment wraps the offset. */
		if (!((desc->raw >> 54) & 1))
			addr &= 0xffff;
		addr += base;
	}
	return addr;
}

static bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
	unsigned char opcode[15];
	unsigned long addr = convert_ip_to_linear(child, regs);
	int copied = access_process_vm(child, addr, opcode, sizeof(opcode), FOLL_FORCE);

	for (int i = 0; i < copied; i++) {
		switch (opcode[i]) {
		case 0x9d: /* popf */
		case 0xcf: /* iret */
			return true;
		case 0x66: case 0x67: /* operand and address size */
		case 0x2e: case 0x3e: case 0x26: case 0x64: case 0x65: case 0x36: /* segments */
		case 0xf0: case 0xf2: case 0xf3: /* lock and repeats */
			continue;
		case 0x40 ... 0x4f: /* REX in 64-bit code, INC/DEC in 32-bit code */
			if (!user_64bit_mode(regs))
				return false;
			continue;
		default:
			return false;
		}
	}
	return false;
}

static bool enable_single_step(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long oflags;

	/* A step of a system-call instruction lost its trap flag in the kernel. */
	if (unlikely(test_tsk_thread_flag(child, TIF_SINGLESTEP)))
		regs->flags |= X86_EFLAGS_TF;

	set_tsk_thread_flag(child, TIF_SINGLESTEP);
	oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	/* POPF and IRET set the flag themselves: it is the program's from then on. */
	if (is_setting_trap_flag(child, regs)) {
		clear_tsk_thread_flag(child, TIF_FORCED_TF);
		return false;
	}
	/* The flag was already set: ours only if we set it before. */
	if (oflags & X86_EFLAGS_TF)
		return test_tsk_thread_flag(child, TIF_FORCED_TF);

	set_tsk_thread_flag(child, TIF_FORCED_TF);
	return true;
}

static void enable_step(struct task_struct *child, bool block)
{
	if (enable_single_step(child) && block)
		set_task_blockstep(child, true);
	else if (test_tsk_thread_flag(child, TIF_BLOCKSTEP))
		set_task_blockstep(child, false);
}

extern "C" void user_enable_single_step(struct task_struct *child) { enable_step(child, false); }

extern "C" void user_enable_block_step(struct task_struct *child) { enable_step(child, true); }

extern "C" void user_disable_single_step(struct task_struct *child)
{
	if (test_tsk_thread_flag(child, TIF_BLOCKSTEP))
		set_task_blockstep(child, false);

	clear_tsk_thread_flag(child, TIF_SINGLESTEP);

	if (test_and_clear_tsk_thread_flag(child, TIF_FORCED_TF))
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
}
