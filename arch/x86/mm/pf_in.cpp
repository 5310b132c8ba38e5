/*
 * The MMIO tracer's instruction decoder: prefixes, the opcode (one byte,
 * or 0x0f and one more read as the 16-bit value 0x0f | byte << 8), the
 * ModRM byte, and from them the access's kind, its width in memory and in
 * the register, the register's value and an immediate.
 */
#include "pf_in.h"
#include <varno/printk.h>
#include <varno/types.h>

namespace {

constexpr unsigned char prefix_codes[] = {
	0x66, 0x67, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0xf0, 0xf3, 0xf2,
	0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
	0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
};
static_assert(sizeof(prefix_codes) == 27);

constexpr unsigned int reg_rop[] = { 0x8a, 0x8b, 0xb60f, 0xb70f, 0xbe0f, 0xbf0f };
constexpr unsigned int reg_wop[] = { 0x88, 0x89, 0xaa, 0xab };
constexpr unsigned int imm_wop[] = { 0xc6, 0xc7 };
/* Register widths: one byte, or by prefix (2, 8 with REX.W, else 4). */
constexpr unsigned int rw8[] = { 0x88, 0x8a, 0xc6, 0xaa };
constexpr unsigned int rw32[] = { 0xc7, 0x89, 0x8b, 0xb60f, 0xb70f, 0xbe0f, 0xbf0f, 0xab };
/* Memory widths: 1, 2, by the size prefix only (2 or 4), or by prefix (2, 8, 4). */
constexpr unsigned int mw8[] = { 0xc6, 0x88, 0x8a, 0xb60f, 0xbe0f, 0xaa };
constexpr unsigned int mw16[] = { 0xb70f, 0xbf0f };
constexpr unsigned int mw32[] = { 0xc7 };
constexpr unsigned int mw64[] = { 0x89, 0x8b, 0xab };

template <unsigned long N> bool in_table(const unsigned int (&t)[N], unsigned int op)
{
	for (unsigned int v : t)
		if (v == op)
			return true;
	return false;
}

/* Reads the opcode at p: its length in bytes (1 or 2). */
int get_opcode(const unsigned char *p, unsigned int *opcode)
{
	if (p[0] == 0x0f) {
		*opcode = 0x0f | (unsigned int)p[1] << 8;
		return 2;
	}
	*opcode = p[0];
	return 1;
}

/* The prefixes and opcode of the instruction at ins_addr; the address of the byte after the opcode. */
unsigned char *decode(unsigned long ins_addr, struct prefix_bits *prf, unsigned int *opcode)
{
	auto *p = reinterpret_cast<unsigned char *>(ins_addr);
	p += skip_prefix(p, prf);
	p += get_opcode(p, opcode);
	return p;
}

unsigned char *get_reg_w8(int no, int rex, struct pt_regs *regs)
{
	unsigned char *rv = nullptr;

	switch (no) {
	case 0: rv = (unsigned char *)&regs->ax; break;
	case 1: rv = (unsigned char *)&regs->cx; break;
	case 2: rv = (unsigned char *)&regs->dx; break;
	case 3: rv = (unsigned char *)&regs->bx; break;
	case 8: rv = (unsigned char *)&regs->r8; break;
	case 9: rv = (unsigned char *)&regs->r9; break;
	case 10: rv = (unsigned char *)&regs->r10; break;
	case 11: rv = (unsigned char *)&regs->r11; break;
	case 12: rv = (unsigned char *)&regs->r12; break;
	case 13: rv = (unsigned char *)&regs->r13; break;
	case 14: rv = (unsigned char *)&regs->r14; break;
	case 15: rv = (unsigned char *)&regs->r15; break;
	default: break;
	}
	if (rv)
		return rv;
	/* Numbers 4-7: with a REX prefix the low bytes of SP, BP, SI, DI; without, AH, CH, DH, BH. */
	if (rex) {
		switch (no) {
		case 4: rv = (unsigned char *)&regs->sp; break;
		case 5: rv = (unsigned char *)&regs->bp; break;
		case 6: rv = (unsigned char *)&regs->si; break;
		case 7: rv = (unsigned char *)&regs->di; break;
		default: break;
		}
	} else {
		switch (no) {
		case 4: rv = (unsigned char *)&regs->ax + 1; break;
		case 5: rv = (unsigned char *)&regs->cx + 1; break;
		case 6: rv = (unsigned char *)&regs->dx + 1; break;
		case 7: rv = (unsigned char *)&regs->bx + 1; break;
		default: break;
		}
	}
	if (!rv)
		pr_err("mmiotrace: Error reg no# %d\n", no);
	return rv;
}

} // namespace

int skip_prefix(unsigned char *addr, struct prefix_bits *prf)
{
	unsigned char *p = addr;

	prf->shorted = 0;
	prf->enlarged = 0;
	prf->rexr = 0;
	prf->rex = 0;
	for (;;) {
		bool prefix = false;
		for (unsigned char c : prefix_codes)
			prefix |= *p == c;
		if (!prefix)
			break;
		if (*p == 0x66)
			prf->shorted = 1;
		if ((*p & 0xf8) == 0x48)
			prf->enlarged = 1;
		if ((*p & 0xf4) == 0x44)
			prf->rexr = 1;
		if ((*p & 0xf0) == 0x40)
			prf->rex = 1;
		p++;
	}
	return (int)(p - addr);
}

enum reason_type get_ins_type(unsigned long ins_addr)
{
	struct prefix_bits prf;
	unsigned int opcode;

	decode(ins_addr, &prf, &opcode);
	if (in_table(reg_rop, opcode))
		return REG_READ;
	if (in_table(reg_wop, opcode))
		return REG_WRITE;
	if (in_table(imm_wop, opcode))
		return IMM_WRITE;
	return OTHERS;
}

unsigned int get_ins_reg_width(unsigned long ins_addr)
{
	struct prefix_bits prf;
	unsigned int opcode;

	decode(ins_addr, &prf, &opcode);
	if (in_table(rw8, opcode))
		return 1;
	if (in_table(rw32, opcode))
		return prf.shorted ? 2 : (prf.enlarged ? 8 : 4);
	pr_err("mmiotrace: Unknown opcode 0x%02x\n", opcode);
	return 0;
}

unsigned int get_ins_mem_width(unsigned long ins_addr)
{
	struct prefix_bits prf;
	unsigned int opcode;

	decode(ins_addr, &prf, &opcode);
	if (in_table(mw8, opcode))
		return 1;
	if (in_table(mw16, opcode))
		return 2;
	/* REX.W makes the immediate store 0xc7 an 8-byte store (of a sign-extended 32-bit immediate). */
	if (in_table(mw32, opcode))
		return prf.shorted ? 2 : (prf.enlarged ? 8 : 4);
	if (in_table(mw64, opcode))
		return prf.shorted ? 2 : (prf.enlarged ? 8 : 4);
	pr_err("mmiotrace: Unknown opcode 0x%02x\n", opcode);
	return 0;
}

unsigned long *get_reg_w32(int no, struct pt_regs *regs)
{
	switch (no) {
	case 0: return &regs->ax;
	case 1: return &regs->cx;
	case 2: return &regs->dx;
	case 3: return &regs->bx;
	case 4: return &regs->sp;
	case 5: return &regs->bp;
	case 6: return &regs->si;
	case 7: return &regs->di;
	case 8: return &regs->r8;
	case 9: return &regs->r9;
	case 10: return &regs->r10;
	case 11: return &regs->r11;
	case 12: return &regs->r12;
	case 13: return &regs->r13;
	case 14: return &regs->r14;
	case 15: return &regs->r15;
	default:
		pr_err("mmiotrace: Error reg no# %d\n", no);
		return nullptr;
	}
}

unsigned long get_ins_reg_val(unsigned long ins_addr, struct pt_regs *regs)
{
	struct prefix_bits prf;
	unsigned int opcode;
	unsigned char *p = decode(ins_addr, &prf, &opcode);

	if (!in_table(reg_rop, opcode) && !in_table(reg_wop, opcode)) {
		pr_err("mmiotrace: Not a register instruction, opcode 0x%02x\n", opcode);
		return 0;
	}
	/* The string stores take AX; the others name the register in ModRM's reg field. */
	int reg = 0;
	if (opcode != 0xaa && opcode != 0xab)
		reg = ((*p >> 3) & 7) | (prf.rexr ? 8 : 0);

	switch (get_ins_reg_width(ins_addr)) {
	case 1: {
		unsigned char *b = get_reg_w8(reg, prf.rex, regs);
		return b ? *b : 0;
	}
	case 2: {
		unsigned long *r = get_reg_w32(reg, regs);
		return r ? *r & 0xffff : 0;
	}
	case 4: {
		unsigned long *r = get_reg_w32(reg, regs);
		return r ? *r & 0xffffffff : 0;
	}
	case 8: {
		unsigned long *r = get_reg_w32(reg, regs);
		return r ? *r : 0;
	}
	default:
		pr_err("mmiotrace: Error width# %d\n", reg);
		return 0;
	}
}

unsigned long get_ins_imm_val(unsigned long ins_addr)
{
	struct prefix_bits prf;
	unsigned int opcode;
	unsigned char *p = decode(ins_addr, &prf, &opcode);

	if (opcode != 0xc6 && opcode != 0xc7) {
		pr_err("mmiotrace: Not an immediate instruction, opcode 0x%02x\n", opcode);
		return 0;
	}
	unsigned char modrm = *p++;
	unsigned int mod = modrm >> 6, rm = modrm & 7;
	/* A memory operand with r/m 4 has a SIB byte; its base 5 under mod 0 adds a 32-bit displacement. */
	bool sib_disp32 = false;
	if (mod != 3 && rm == 4) {
		unsigned char sib = *p++;
		sib_disp32 = mod == 0 && (sib & 7) == 5;
	}
	switch (mod) {
	case 0:
		if (rm == 5 || sib_disp32)
			p += 4;
		break;
	case 1:
		p += 1;
		break;
	case 2:
		p += 4;
		break;
	default:
		pr_err("mmiotrace: not a memory access instruction at 0x%lx, rm_mod=0x%02x\n", ins_addr, modrm);
		break;
	}
	switch (get_ins_reg_width(ins_addr)) {
	case 1:
		return *p;
	case 2:
		return (unsigned long)p[0] | (unsigned long)p[1] << 8;
	case 4:
		return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
		       (unsigned long)p[3] << 24;
	case 8: {
		/* REX.W with 0xc7 stores a sign-extended 32-bit immediate (four bytes follow). */
		u32 imm = (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
		return (unsigned long)(long)(s32)imm;
	}
	default:
		pr_err("mmiotrace: Error: width.\n");
		return 0;
	}
}
