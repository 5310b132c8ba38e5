/*
 * The byte work of instruction patching: NOP tables, padding and the
 * relocation of a replacement to its site. Nothing here touches live text;
 * arch/x86/kernel/alternative.cpp writes what these functions build.
 */
#include <asm/alternative.h>
#include "alternative_internal.h"
#include <asm/processor.h>
#include <varno/printk.h>
#include <varno/string.h>

/*
 * The two NOP families. Index n is an n-byte NOP; index 9 is a 5-byte NOP
 * that is one instruction, for sites patched while they may be executing.
 */
static const unsigned char p6nops[] = {
	0x90,
	0x66, 0x90,
	0x0f, 0x1f, 0x00,
	0x0f, 0x1f, 0x40, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
};

static const unsigned char k8nops[] = {
	0x90,
	0x66, 0x90,
	0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x66, 0x90,
};

/* Start of the n-byte NOP in a table laid out as 1, 2, ..., 8, then the atomic 5. */
static constexpr unsigned nop_offset(unsigned n) { return n * (n - 1) / 2; }

extern "C" {
constinit const unsigned char *const p6_nops[NOP_ATOMIC5 + 1] = {
	nullptr,
	p6nops + nop_offset(1), p6nops + nop_offset(2), p6nops + nop_offset(3),
	p6nops + nop_offset(4), p6nops + nop_offset(5), p6nops + nop_offset(6),
	p6nops + nop_offset(7), p6nops + nop_offset(8), p6nops + nop_offset(9),
};

constinit const unsigned char *const k8_nops[NOP_ATOMIC5 + 1] = {
	nullptr,
	k8nops + nop_offset(1), k8nops + nop_offset(2), k8nops + nop_offset(3),
	k8nops + nop_offset(4), k8nops + nop_offset(5), k8nops + nop_offset(6),
	k8nops + nop_offset(7), k8nops + nop_offset(8), k8nops + nop_offset(9),
};

/* P6 NOPs until the processor is known: every 64-bit processor decodes them. */
constinit const unsigned char *const *ideal_nops = p6_nops;

constinit int debug_alternative;
}

static_assert(sizeof(p6nops) == nop_offset(9) + 5 && sizeof(k8nops) == nop_offset(9) + 5,
	      "NOP tables hold lengths 1-8 and the atomic 5");

extern "C" void arch_init_ideal_nops(void)
{
	const struct cpuinfo_x86 &c = boot_cpu_data;

	switch (c.x86_vendor) {
	case X86_VENDOR_INTEL:
		/*
		 * Some family 6 models of this range decode the long NOP slowly;
		 * the ones excluded do not.
		 */
		if (c.x86 == 6 && c.x86_model >= 0x0f && c.x86_model <= 0x2f &&
		    c.x86_model != 0x1c && c.x86_model != 0x26 && c.x86_model != 0x27)
			ideal_nops = k8_nops;
		else
			ideal_nops = p6_nops;
		break;
	case X86_VENDOR_AMD:
		ideal_nops = c.x86 > 0xf ? p6_nops : k8_nops;
		break;
	default:
		ideal_nops = k8_nops;
		break;
	}
}

extern "C" void add_nops(void *insns, unsigned int len)
{
	unsigned char *p = (unsigned char *)insns;

	while (len > 0) {
		unsigned int noplen = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;

		memcpy(p, ideal_nops[noplen], noplen);
		p += noplen;
		len -= noplen;
	}
}

void alt_dump_insn(const char *what, const void *addr, const u8 *bytes, unsigned len)
{
	if (!debug_alternative || !len)
		return;
	printk(KERN_DEBUG "%p: %s: ", addr, what);
	for (unsigned j = 0; j + 1 < len; j++)
		printk(KERN_CONT "%02hhx ", bytes[j]);
	printk(KERN_CONT "%02hhx\n", bytes[len - 1]);
}

/*
 * A 5-byte jump moved from the replacement area to the site: recompute the
 * displacement and use the 2-byte form when the target is near enough.
 */
static void recompute_jump(const struct alt_instr *a, const u8 *orig_insn, const u8 *repl_insn,
			   u8 *insnbuf)
{
	if (a->replacementlen != 5)
		return;

	s32 o_dspl;
	memcpy(&o_dspl, insnbuf + 1, sizeof(o_dspl));
	unsigned long tgt_rip = (unsigned long)repl_insn + 5 + o_dspl;
	long n_dspl = (long)(tgt_rip - (unsigned long)orig_insn);

	alt_debug("recompute_jump", "target RIP: %p, new_displ: 0x%x", (void *)tgt_rip, (u32)n_dspl);

	unsigned jmp_len;
	if (n_dspl - 2 >= -128 && n_dspl - 2 <= 127) {
		n_dspl -= 2;
		jmp_len = 2;
		insnbuf[0] = 0xeb;
		insnbuf[1] = (u8)(s8)n_dspl;
		add_nops(insnbuf + 2, 3);
	} else {
		n_dspl -= 5;
		jmp_len = 5;
		s32 d = (s32)n_dspl;
		insnbuf[0] = 0xe9;
		memcpy(insnbuf + 1, &d, sizeof(d));
	}
	alt_debug("recompute_jump", "final displ: 0x%08x, JMP 0x%lx", (u32)n_dspl,
		  (unsigned long)orig_insn + n_dspl + jmp_len);
}

unsigned alt_build_patch(const struct alt_instr *a, const u8 *instr, const u8 *replacement,
			 u8 *insnbuf)
{
	unsigned insnbuf_sz = a->replacementlen;

	memcpy(insnbuf, replacement, a->replacementlen);

	/* A CALL keeps its absolute target from its new place. */
	if (a->replacementlen == 5 && insnbuf[0] == 0xe8) {
		s32 d;
		memcpy(&d, insnbuf + 1, sizeof(d));
		d += (s32)((unsigned long)replacement - (unsigned long)instr);
		memcpy(insnbuf + 1, &d, sizeof(d));
		alt_debug("apply_alternatives", "Fix CALL offset: 0x%x, CALL 0x%lx", (u32)d,
			  (unsigned long)instr + (long)d + 5);
	}

	if (a->replacementlen && (replacement[0] == 0xeb || replacement[0] == 0xe9))
		recompute_jump(a, instr, replacement, insnbuf);

	if (a->instrlen > a->replacementlen) {
		add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
		insnbuf_sz += a->instrlen - a->replacementlen;
	}
	return insnbuf_sz;
}
