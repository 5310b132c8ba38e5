/*
 * x86 user probes: which probed instructions can be handled and how.
 * Relative branches are emulated on the saved registers; everything else
 * accepted is copied into an out-of-line slot and single-stepped there,
 * with the instruction pointer, a pushed return address, the trap flag and
 * rip-relative operands corrected around the step.
 */
#include <varno/uprobes.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/highmem.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/mm_space.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/entry_common.h>
#include <asm/hw_breakpoint.h>
#include <asm/insn.h>
#include <asm/kdebug.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

namespace {

constexpr unsigned int UPROBE_TRAP_NR = 0xffffffffu;
constexpr int ERESTART_UPROBE = -85;
constexpr unsigned short IA32_COMPAT_MARKER = 17;

/* 256-bit maps over an opcode byte, built from the refused bytes. */
struct OpcodeMap {
	u32 bits[8];
	template <typename... B>
	constexpr OpcodeMap(B... refused) : bits{}
	{
		for (int i = 0; i < 8; i++)
			bits[i] = 0xffffffffu;
		const int list[] = { refused... };
		for (int b : list)
			bits[b / 32] &= ~(1u << (b % 32));
	}
	constexpr bool allows(u8 b) const { return bits[b / 32] & (1u << (b % 32)); }
};

/* Byte offsets of the decoded fields in the instruction. */
int insn_offset_rex_prefix(const struct insn *insn) { return insn->prefixes.nbytes; }
int insn_offset_vex_prefix(const struct insn *insn) { return insn_offset_rex_prefix(insn) + insn->rex_prefix.nbytes; }
int insn_offset_opcode(const struct insn *insn) { return insn_offset_vex_prefix(insn) + insn->vex_prefix.nbytes; }
int insn_offset_modrm(const struct insn *insn) { return insn_offset_opcode(insn) + insn->opcode.nbytes; }
int insn_offset_sib(const struct insn *insn) { return insn_offset_modrm(insn) + insn->modrm.nbytes; }
int insn_offset_displacement(const struct insn *insn) { return insn_offset_sib(insn) + insn->sib.nbytes; }
int insn_offset_immediate(const struct insn *insn) { return insn_offset_displacement(insn) + insn->displacement.nbytes; }

constexpr OpcodeMap good_insns_64 = {
	0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f, 0x37, 0x3f, 0x60, 0x61, 0x62,
	0x6c, 0x6d, 0x6e, 0x6f, 0x82, 0x9a, 0xcc, 0xcd, 0xce, 0xcf, 0xd4, 0xd5, 0xd6, 0xe4,
	0xe5, 0xe6, 0xe7, 0xea, 0xec, 0xed, 0xee, 0xef, 0xf1, 0xf4, 0xfa, 0xfb,
};
constexpr OpcodeMap good_insns_32 = {
	0x07, 0x17, 0x1f, 0x6c, 0x6d, 0x6e, 0x6f, 0xcc, 0xcd, 0xce, 0xcf, 0xe4,
	0xe5, 0xe6, 0xe7, 0xec, 0xed, 0xee, 0xef, 0xf1, 0xf4, 0xfa, 0xfb,
};
/*
 * Second bytes of 0x0f opcodes that are refused: system call and return,
 * descriptor-table and model-specific register instructions, the
 * undefined instruction and the 0xae group (fences, state saves).
 */
constexpr OpcodeMap good_2byte_insns = {
	0x00, 0x01, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0b, 0x30, 0x34, 0x35, 0x37, 0x78, 0x79, 0xae,
};

bool is_compat_task(void)
{
	return test_thread_flag(TIF_IA32);
}

unsigned long sizeof_long(void)
{
	return is_compat_task() ? 4 : 8;
}

bool has_prefix(const struct insn *insn, u8 b)
{
	/* Each distinct legacy prefix is recorded once in the four bytes. */
	for (int i = 0; i < 4 && insn->prefixes.nbytes; i++)
		if (insn->prefixes.bytes[i] == b)
			return true;
	return false;
}

int uprobe_init_insn(struct arch_uprobe *auprobe, struct insn *insn, bool x86_64)
{
	insn_init(insn, auprobe->insn, MAX_INSN_SIZE, x86_64);
	insn_get_length(insn);
	if (!insn->prefixes.got || !insn->opcode.got || !insn->modrm.got || !insn->sib.got ||
	    !insn->displacement.got || !insn->immediate.got) {
		WARN_ON_ONCE(1);
		return -ENOEXEC;
	}
	static constexpr u8 refused_prefixes[] = { 0x26, 0x2e, 0x36, 0x3e, 0xf0 };
	for (u8 p : refused_prefixes)
		if (has_prefix(insn, p))
			return -ENOTSUPP;
	u8 op = insn->opcode.bytes[0];
	/*
	 * The decoder records four distinct prefixes and takes a fifth for the
	 * opcode: the length and fields are then wrong, and that prefix (a lock
	 * or a segment override among them) unchecked.
	 */
	if (inat_is_legacy_prefix(inat_get_opcode_attribute(op)))
		return -ENOTSUPP;
	if (!(x86_64 ? good_insns_64 : good_insns_32).allows(op))
		return -ENOTSUPP;
	if (op == 0x0f && insn->opcode.nbytes >= 2 && !good_2byte_insns.allows(insn->opcode.bytes[1]))
		return -ENOTSUPP;
	return 0;
}

/* ---- branches: emulated ---- */

bool check_jmp_cond(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	unsigned long f = regs->flags;
	bool cf = f & 0x1, pf = f & 0x4, zf = f & 0x40, sf = f & 0x80, of = f & 0x800;
	bool r;

	switch ((auprobe->branch.opc1 & 0xf) >> 1) {
	case 0: r = of; break;
	case 1: r = cf; break;
	case 2: r = zf; break;
	case 3: r = cf || zf; break;
	case 4: r = sf; break;
	case 5: r = pf; break;
	case 6: r = sf != of; break;
	default: r = zf || sf != of; break;
	}
	return (auprobe->branch.opc1 & 1) ? !r : r;
}

int push_ret_address(struct pt_regs *regs, unsigned long ip)
{
	unsigned long nsp = regs->sp - sizeof_long();

	if (copy_to_user(reinterpret_cast<void __user *>(nsp), &ip, sizeof_long()))
		return -EFAULT;
	regs->sp = nsp;
	return 0;
}

bool branch_is_call(const struct arch_uprobe *auprobe)
{
	return auprobe->branch.opc1 == 0xe8;
}

bool branch_emulate_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	unsigned long new_ip = regs->ip + auprobe->branch.ilen;
	unsigned long offs = (long)auprobe->branch.offs;

	if (branch_is_call(auprobe)) {
		/* If the push faults, the zero-offset copy is stepped and the call restarted. */
		if (push_ret_address(regs, new_ip))
			return false;
	} else if (auprobe->branch.opc1 >= 0x70 && auprobe->branch.opc1 <= 0x7f) {
		if (!check_jmp_cond(auprobe, regs))
			offs = 0;
	}
	regs->ip = new_ip + offs;
	return true;
}

int branch_post_xol_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	BUG_ON(!branch_is_call(auprobe));
	regs->sp += sizeof_long();
	return ERESTART_UPROBE;
}

const struct uprobe_xol_ops branch_xol_ops = {
	.emulate = branch_emulate_op,
	.pre_xol = nullptr,
	.post_xol = branch_post_xol_op,
	.abort = nullptr,
};

int branch_setup_xol_ops(struct arch_uprobe *auprobe, struct insn *insn)
{
	u8 opc1 = insn->opcode.bytes[0];

	switch (opc1) {
	case 0x90:
		/* With REX.B it is xchg of r8 and rax, not a nop: stepped. */
		if (insn->rex_prefix.nbytes && X86_REX_B(insn->rex_prefix.bytes[0]))
			return -ENOSYS;
		break;
	case 0xeb:
	case 0xe9:
		break;
	case 0xe8:
		/* The copy becomes a call of the next instruction: stepped only when the push faults. */
		memset(auprobe->ixol + insn_offset_immediate(insn), 0, insn->immediate.nbytes);
		break;
	case 0x0f:
		if (insn->opcode.nbytes != 2)
			return -ENOSYS;
		opc1 = insn->opcode.bytes[1] - 0x10;
		if (opc1 < 0x70 || opc1 > 0x7f)
			return -ENOSYS;
		break;
	default:
		if (opc1 < 0x70 || opc1 > 0x7f)
			return -ENOSYS;
	}
	/* A 16-bit operand would truncate ip: refused rather than emulated wrongly. */
	if (has_prefix(insn, 0x66))
		return -ENOTSUPP;
	auprobe->branch.opc1 = opc1;
	auprobe->branch.ilen = insn->length;
	auprobe->branch.offs = opc1 == 0x90 ? 0 : insn->immediate.value;
	auprobe->ops = &branch_xol_ops;
	return 0;
}

/* ---- everything else: stepped out of line ---- */

unsigned long *scratch_reg(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_SI)
		return &regs->si;
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_DI)
		return &regs->di;
	return &regs->bx;
}

void riprel_analyze(struct arch_uprobe *auprobe, struct insn *insn)
{
	if (!insn_rip_relative(insn))
		return;
	if (insn->rex_prefix.nbytes)
		auprobe->ixol[insn_offset_rex_prefix(insn)] &= 0xfe;
	if (insn->vex_prefix.nbytes >= 3)
		auprobe->ixol[insn_offset_vex_prefix(insn) + 1] |= 0x60;

	unsigned reg = X86_MODRM_REG(insn->modrm.value);
	unsigned reg2 = 0;
	if (insn->vex_prefix.nbytes)
		reg2 = (~(insn->vex_prefix.bytes[insn->vex_prefix.nbytes == 2 ? 1 : 2] >> 3)) & 7;

	unsigned scratch;
	if (reg != 6 && reg2 != 6) {
		scratch = 6;
		auprobe->defparam.fixups |= UPROBE_FIX_RIP_SI;
	} else if (reg != 7 && reg2 != 7) {
		scratch = 7;
		auprobe->defparam.fixups |= UPROBE_FIX_RIP_DI;
	} else {
		scratch = 3;
		auprobe->defparam.fixups |= UPROBE_FIX_RIP_BX;
	}
	auprobe->ixol[insn_offset_modrm(insn)] = (u8)(0x80 | (reg << 3) | scratch);
}

int default_pre_xol_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_MASK) {
		struct uprobe_task *utask = current->utask;
		unsigned long *sr = scratch_reg(auprobe, regs);

		utask->autask.saved_scratch_register = *sr;
		*sr = utask->vaddr + auprobe->defparam.ilen;
	}
	return 0;
}

void riprel_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_MASK)
		*scratch_reg(auprobe, regs) = current->utask->autask.saved_scratch_register;
}

int default_post_xol_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;

	riprel_post_xol(auprobe, regs);
	if (auprobe->defparam.fixups & UPROBE_FIX_IP) {
		regs->ip += utask->vaddr - utask->xol_vaddr;
	} else if (auprobe->defparam.fixups & UPROBE_FIX_CALL) {
		regs->sp += sizeof_long();
		if (push_ret_address(regs, utask->vaddr + auprobe->defparam.ilen))
			return ERESTART_UPROBE;
	}
	if (auprobe->defparam.fixups & UPROBE_FIX_SETF)
		utask->autask.saved_tf = true;
	return 0;
}

void default_abort_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	riprel_post_xol(auprobe, regs);
}

const struct uprobe_xol_ops default_xol_ops = {
	.emulate = nullptr,
	.pre_xol = default_pre_xol_op,
	.post_xol = default_post_xol_op,
	.abort = default_abort_op,
};

} // namespace

extern "C" {

int arch_uprobe_analyze_mode(struct arch_uprobe *auprobe, bool x86_64)
{
	struct insn insn;
	/* The rewrites go into the stepped copy; insn keeps the file's bytes. */
	memcpy(auprobe->ixol, auprobe->insn, sizeof(auprobe->ixol));
	int ret = uprobe_init_insn(auprobe, &insn, x86_64);

	if (ret)
		return ret;
	ret = branch_setup_xol_ops(auprobe, &insn);
	if (ret != -ENOSYS)
		return ret;

	u8 fix_ip_or_call = UPROBE_FIX_IP;
	switch (insn.opcode.bytes[0]) {
	case 0x9d:
		auprobe->defparam.fixups |= UPROBE_FIX_SETF;
		break;
	case 0xc3:
	case 0xcb:
	case 0xc2:
	case 0xca:
	case 0xea:
		fix_ip_or_call = 0;
		break;
	case 0x9a:
		fix_ip_or_call = UPROBE_FIX_CALL;
		break;
	case 0xff:
		switch (X86_MODRM_REG(insn.modrm.value)) {
		case 2:
		case 3:
			fix_ip_or_call = UPROBE_FIX_CALL;
			break;
		case 4:
		case 5:
			fix_ip_or_call = 0;
			break;
		}
		break;
	}
	if (insn.opcode.bytes[0] != 0x9d && insn.opcode.bytes[0] != 0x9a && insn.opcode.bytes[0] != 0xc2 &&
	    insn.opcode.bytes[0] != 0xc3 && insn.opcode.bytes[0] != 0xca && insn.opcode.bytes[0] != 0xcb &&
	    insn.opcode.bytes[0] != 0xea)
		riprel_analyze(auprobe, &insn);
	auprobe->defparam.ilen = insn.length;
	auprobe->defparam.fixups |= fix_ip_or_call;
	auprobe->ops = &default_xol_ops;
	return 0;
}

int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long)
{
	return arch_uprobe_analyze_mode(auprobe, mm->context.ia32_compat != IA32_COMPAT_MARKER);
}

bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->ops->emulate && auprobe->ops->emulate(auprobe, regs)) {
		if (regs->flags & X86_EFLAGS_TF)
			send_sig(SIGTRAP, current, 0);
		return true;
	}
	return false;
}

int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;

	if (auprobe->ops->pre_xol) {
		int err = auprobe->ops->pre_xol(auprobe, regs);

		if (err)
			return err;
	}
	regs->ip = utask->xol_vaddr;
	utask->autask.saved_trap_nr = (unsigned int)current->thread.trap_nr;
	current->thread.trap_nr = UPROBE_TRAP_NR;
	utask->autask.saved_tf = !!(regs->flags & X86_EFLAGS_TF);
	regs->flags |= X86_EFLAGS_TF;
	/*
	 * Block stepping would let the copy run on past its end: only that
	 * goes off. A debugger's single-step state, and the trap flag just
	 * set, stay as they are.
	 */
	if (test_tsk_thread_flag(current, TIF_BLOCKSTEP))
		set_task_blockstep(current, false);
	return 0;
}

bool arch_uprobe_xol_was_trapped(struct task_struct *t)
{
	return t->thread.trap_nr != UPROBE_TRAP_NR;
}

int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	bool send_sigtrap = utask->autask.saved_tf;
	int err = 0;

	WARN_ON_ONCE(current->thread.trap_nr != UPROBE_TRAP_NR);
	current->thread.trap_nr = utask->autask.saved_trap_nr;
	if (auprobe->ops->post_xol) {
		err = auprobe->ops->post_xol(auprobe, regs);
		if (err) {
			/* Back at the probed instruction: it runs again, probe and all. */
			regs->ip = utask->vaddr;
			if (err == ERESTART_UPROBE)
				err = 0;
			send_sigtrap = false;
		}
	}
	if (send_sigtrap)
		send_sig(SIGTRAP, current, 0);
	if (!utask->autask.saved_tf)
		regs->flags &= ~X86_EFLAGS_TF;
	return err;
}

void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;

	if (auprobe->ops->abort)
		auprobe->ops->abort(auprobe, regs);
	current->thread.trap_nr = utask->autask.saved_trap_nr;
	regs->ip = utask->vaddr;
	if (!utask->autask.saved_tf)
		regs->flags &= ~X86_EFLAGS_TF;
}

bool arch_uprobe_ignore(struct arch_uprobe *, struct pt_regs *)
{
	return false;
}

unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr, struct pt_regs *regs)
{
	unsigned long rasize = sizeof_long(), orig_ret_vaddr = 0;

	if (copy_from_user(&orig_ret_vaddr, reinterpret_cast<void __user *>(regs->sp), rasize))
		return (unsigned long)-1;
	/* Nested under another return probe: the trampoline is already there. */
	if (orig_ret_vaddr == trampoline_vaddr)
		return orig_ret_vaddr;
	unsigned long nleft = copy_to_user(reinterpret_cast<void __user *>(regs->sp), &trampoline_vaddr, rasize);
	if (likely(!nleft))
		return orig_ret_vaddr;
	if (nleft != rasize) {
		pr_err("uprobe: return address clobbered: pid=%d, %%sp=%#lx, %%ip=%#lx\n", current->pid, regs->sp,
		       regs->ip);
		force_sig(SIGSEGV, current);
	}
	return (unsigned long)-1;
}

bool arch_uretprobe_is_alive(struct return_instance *ret, enum rp_check ctx, struct pt_regs *regs)
{
	if (ctx == RP_CHECK_CALL)
		return regs->sp < ret->stack;
	return regs->sp <= ret->stack;
}

int arch_uprobe_exception_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);
	struct pt_regs *regs = args->regs;

	if (regs && !user_mode(regs))
		return NOTIFIER_RESULT_DONE;
	switch (val) {
	case DIE_INT3:
		if (uprobe_pre_sstep_notifier(regs))
			return NOTIFIER_RESULT_STOP;
		break;
	case DIE_DEBUG:
		if (uprobe_post_sstep_notifier(regs))
			return NOTIFIER_RESULT_STOP;
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

void arch_uprobe_copy_ixol(struct page *page, unsigned long vaddr, void *src, unsigned long len)
{
	void *kaddr = kmap_atomic(page);

	memcpy(static_cast<char *>(kaddr) + (vaddr & ~PAGE_MASK), src, len);
	kunmap_atomic(kaddr);
}

} // extern "C"
