/*
 * What a paravirtual call site becomes: the native instructions where a
 * template exists, else a direct call or jump to the member's current value,
 * else the indirect call stays. Works on a copy of the site; apply_paravirt()
 * writes the result.
 */
#include <asm/paravirt.h>
#include <varno/string.h>

/*
 * Templates, the small shared implementations and the native spin unlock,
 * all in assembly: the callee-save members must change nothing but rax.
 */
#define PV_TEMPLATE(name, insns)                                                     \
	".globl start_" #name "\n"                                                   \
	"start_" #name ":\n\t" insns "\n"                                            \
	".globl end_" #name "\n"                                                     \
	"end_" #name ":\n"

asm(".pushsection .text,\"ax\"\n"
    PV_TEMPLATE(pv_irq_ops_irq_disable, "cli")
    PV_TEMPLATE(pv_irq_ops_irq_enable, "sti")
    PV_TEMPLATE(pv_irq_ops_restore_fl, "pushq %rdi; popfq")
    PV_TEMPLATE(pv_irq_ops_save_fl, "pushfq; popq %rax")
    PV_TEMPLATE(pv_mmu_ops_read_cr2, "movq %cr2, %rax")
    PV_TEMPLATE(pv_mmu_ops_read_cr3, "movq %cr3, %rax")
    PV_TEMPLATE(pv_mmu_ops_write_cr3, "movq %rdi, %cr3")
    PV_TEMPLATE(pv_cpu_ops_clts, "clts")
    PV_TEMPLATE(pv_cpu_ops_wbinvd, "wbinvd")
    PV_TEMPLATE(pv_cpu_ops_usergs_sysret64, "swapgs; sysretq")
    PV_TEMPLATE(pv_cpu_ops_swapgs, "swapgs")
    PV_TEMPLATE(pv_lock_ops_queued_spin_unlock, "movb $0, (%rdi)")
    PV_TEMPLATE(_mov32, "movl %edi, %eax")
    PV_TEMPLATE(_mov64, "movq %rdi, %rax")
    PV_TEMPLATE(ud2a, "ud2")
    ".popsection\n");

asm(".pushsection .text,\"ax\"\n"
    ".globl _paravirt_nop\n"
    ".type _paravirt_nop, @function\n"
    "_paravirt_nop:\n\tret\n"
    ".size _paravirt_nop, . - _paravirt_nop\n"
    ".globl _paravirt_ident_32\n"
    ".type _paravirt_ident_32, @function\n"
    "_paravirt_ident_32:\n\tmovl %edi, %eax\n\tret\n"
    ".size _paravirt_ident_32, . - _paravirt_ident_32\n"
    ".globl _paravirt_ident_64\n"
    ".type _paravirt_ident_64, @function\n"
    "_paravirt_ident_64:\n\tmovq %rdi, %rax\n\tret\n"
    ".size _paravirt_ident_64, . - _paravirt_ident_64\n"
    ".popsection\n");

extern "C" unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start,
					 const char *end)
{
	unsigned insn_len = (unsigned)(end - start);

	/* A template that does not fit leaves the site (and its indirect call) alone. */
	if (insn_len > len || start == nullptr)
		return len;
	memcpy(insnbuf, start, insn_len);
	return insn_len;
}

extern "C" unsigned paravirt_patch_ident_32(void *insnbuf, unsigned len)
{
	return paravirt_patch_insns(insnbuf, len, start__mov32, end__mov32);
}

extern "C" unsigned paravirt_patch_ident_64(void *insnbuf, unsigned len)
{
	return paravirt_patch_insns(insnbuf, len, start__mov64, end__mov64);
}

static unsigned patch_rel32(void *insnbuf, u8 opcode, const void *target, unsigned long addr,
			    unsigned len)
{
	u8 *b = (u8 *)insnbuf;
	s32 delta = (s32)((unsigned long)target - (addr + 5));

	if (len < 5)
		return len;
	b[0] = opcode;
	memcpy(b + 1, &delta, sizeof(delta));
	return 5;
}

extern "C" unsigned paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers,
					unsigned long addr, u16 site_clobbers, unsigned len)
{
	/* The site keeps registers live that the target may change: leave the indirect call. */
	if (tgt_clobbers & ~site_clobbers)
		return len;
	return patch_rel32(insnbuf, 0xe8, target, addr, len);
}

extern "C" unsigned paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr,
				       unsigned len)
{
	return patch_rel32(insnbuf, 0xe9, target, addr, len);
}

/* The member's value now: sites bound here do not follow later table changes. */
static void *get_call_destination(u8 type)
{
	struct paravirt_patch_template tmpl = {
		pv_init_ops, pv_time_ops, pv_cpu_ops, pv_irq_ops, pv_mmu_ops, pv_lock_ops,
	};

	return ((void **)&tmpl)[type];
}

extern "C" unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf,
					   unsigned long addr, unsigned len)
{
	void *opfunc = get_call_destination(type);

	if (!opfunc) {
		/* A missing member traps when its site runs. */
		return len >= 2 ? paravirt_patch_insns(insnbuf, len, start_ud2a, end_ud2a) : len;
	}
	if (opfunc == (void *)_paravirt_nop)
		return 0;
	if (opfunc == (void *)_paravirt_ident_32)
		return paravirt_patch_ident_32(insnbuf, len);
	if (opfunc == (void *)_paravirt_ident_64)
		return paravirt_patch_ident_64(insnbuf, len);
	/* The entry code jumps to these: they never return to the site. */
	if (type == PARAVIRT_PATCH(pv_cpu_ops.iret) ||
	    type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64))
		return paravirt_patch_jmp(insnbuf, opfunc, addr, len);
	return paravirt_patch_call(insnbuf, opfunc, CLBR_ANY, addr, clobbers, len);
}

extern "C" bool pv_is_native_spin_unlock(void)
{
	return pv_lock_ops.queued_spin_unlock.func ==
	       (void *)__raw_callee_save___native_queued_spin_unlock;
}

#define PATCH_SITE(ops, x)                                                            \
	case PARAVIRT_PATCH(ops.x):                                                  \
		return paravirt_patch_insns(ibuf, len, start_##ops##_##x, end_##ops##_##x)
#define PATCH_SITE_CS(ops, x)                                                         \
	case PARAVIRT_PATCH(ops.x.func):                                             \
		return paravirt_patch_insns(ibuf, len, start_##ops##_##x, end_##ops##_##x)

extern "C" unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr,
				 unsigned len)
{
	switch (type) {
	PATCH_SITE_CS(pv_irq_ops, restore_fl);
	PATCH_SITE_CS(pv_irq_ops, save_fl);
	PATCH_SITE_CS(pv_irq_ops, irq_enable);
	PATCH_SITE_CS(pv_irq_ops, irq_disable);
	PATCH_SITE(pv_cpu_ops, usergs_sysret64);
	PATCH_SITE(pv_cpu_ops, swapgs);
	PATCH_SITE(pv_mmu_ops, read_cr2);
	PATCH_SITE(pv_mmu_ops, read_cr3);
	PATCH_SITE(pv_mmu_ops, write_cr3);
	PATCH_SITE(pv_cpu_ops, clts);
	PATCH_SITE(pv_cpu_ops, wbinvd);
	case PARAVIRT_PATCH(pv_lock_ops.queued_spin_unlock.func):
		if (pv_is_native_spin_unlock())
			return paravirt_patch_insns(ibuf, len, start_pv_lock_ops_queued_spin_unlock,
						    end_pv_lock_ops_queued_spin_unlock);
		break;
	default:
		break;
	}
	return paravirt_patch_default(type, clobbers, ibuf, addr, len);
}
