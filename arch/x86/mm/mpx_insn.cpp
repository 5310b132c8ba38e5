/*
 * The memory operand of a bound-check instruction (BNDCL, BNDCU, BNDCN)
 * that failed: its effective address, from the decoded instruction and the
 * saved user registers, for the bounds-violation signal.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/mpx.h>

namespace {

enum class RegType { rm, index, base };

/* Register numbers 0-15 in encoding order: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15. */
constexpr int reg_offsets[] = {
	offsetof(struct pt_regs, ax), offsetof(struct pt_regs, cx), offsetof(struct pt_regs, dx),
	offsetof(struct pt_regs, bx), offsetof(struct pt_regs, sp), offsetof(struct pt_regs, bp),
	offsetof(struct pt_regs, si), offsetof(struct pt_regs, di), offsetof(struct pt_regs, r8),
	offsetof(struct pt_regs, r9), offsetof(struct pt_regs, r10), offsetof(struct pt_regs, r11),
	offsetof(struct pt_regs, r12), offsetof(struct pt_regs, r13), offsetof(struct pt_regs, r14),
	offsetof(struct pt_regs, r15),
};

/* Offset in pt_regs of the register a field names, or -1 (32-bit code has only eight). */
int get_reg_offset(struct insn *insn, RegType type)
{
	int nr_registers = insn->x86_64 ? 16 : 8;
	unsigned int rex = insn->rex_prefix.nbytes ? insn->rex_prefix.bytes[0] : 0;
	int regno = 0;

	switch (type) {
	case RegType::rm:
		regno = X86_MODRM_RM(insn->modrm.value);
		if (X86_REX_B(rex))
			regno += 8;
		break;
	case RegType::index:
		regno = X86_SIB_INDEX(insn->sib.value);
		if (X86_REX_X(rex))
			regno += 8;
		break;
	case RegType::base:
		regno = X86_SIB_BASE(insn->sib.value);
		if (X86_REX_B(rex))
			regno += 8;
		break;
	}
	if (regno >= nr_registers) {
		WARN_ONCE(1, "decoded an instruction with an invalid register");
		return -1;
	}
	return reg_offsets[regno];
}

unsigned long reg_value(struct pt_regs *regs, int offset)
{
	return *(unsigned long *)((char *)regs + offset);
}

} // namespace

void __user *mpx_get_addr_ref(struct insn *insn, struct pt_regs *regs)
{
	unsigned long addr, base = 0, index = 0;
	unsigned int rex;
	int mod, off;

	insn_get_modrm(insn);
	insn_get_sib(insn);
	insn_get_displacement(insn);
	rex = insn->rex_prefix.nbytes ? insn->rex_prefix.bytes[0] : 0;
	mod = X86_MODRM_MOD(insn->modrm.value);

	if (mod == 3) {
		off = get_reg_offset(insn, RegType::rm);
		if (off < 0)
			return (void __user *)-1L;
		return (void __user *)reg_value(regs, off);
	}

	if (insn->sib.nbytes) {
		unsigned int sib = (unsigned int)insn->sib.value;

		/* Base 101b with mod 0: no base, a 32-bit displacement only. */
		if (!(X86_SIB_BASE(sib) == 5 && mod == 0)) {
			off = get_reg_offset(insn, RegType::base);
			if (off < 0)
				return (void __user *)-1L;
			base = reg_value(regs, off);
		}
		/* Index 100b without REX.X: no index. */
		if (!(X86_SIB_INDEX(sib) == 4 && !X86_REX_X(rex))) {
			off = get_reg_offset(insn, RegType::index);
			if (off < 0)
				return (void __user *)-1L;
			index = reg_value(regs, off);
		}
		addr = base + (index << X86_SIB_SCALE(sib));
	} else if (X86_MODRM_RM(insn->modrm.value) == 5 && mod == 0) {
		/* Displacement only: absolute in 32-bit code, relative to the next instruction in 64-bit. */
		addr = insn->x86_64 ? regs->ip + insn->length : 0;
	} else {
		off = get_reg_offset(insn, RegType::rm);
		if (off < 0)
			return (void __user *)-1L;
		addr = reg_value(regs, off);
	}
	addr += (unsigned long)(long)insn->displacement.value;
	return (void __user *)addr;
}
