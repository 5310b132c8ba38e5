#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/printk_host.h"
#include "host_prefix.h"
#include "pf_in.h"
#include "host_unprefix.h"

namespace {

constexpr unsigned long AX = 0x1122334455667788UL;
constexpr unsigned long SP = 0xa1a2a3a4a5a6a7a8UL;
constexpr unsigned long R8 = 0x8182838485868788UL;
constexpr unsigned long R12 = 0xc1c2c3c4c5c6c7c8UL;

struct pt_regs frame()
{
	struct pt_regs r;
	memset(&r, 0, sizeof(r));
	r.ax = AX;
	r.sp = SP;
	r.r8 = R8;
	r.r12 = R12;
	return r;
}

/* An instruction's bytes, padded so that a decoder overrunning it reads zeros, not other memory. */
struct insn {
	unsigned char b[24];
	insn(std::initializer_list<unsigned char> bytes)
	{
		memset(b, 0, sizeof(b));
		std::copy(bytes.begin(), bytes.end(), b);
	}
	unsigned long addr() { return reinterpret_cast<unsigned long>(b); }
};

bool logged(const char *text)
{
	for (const std::string &l : host_log_texts())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

struct decode_case {
	const char *name;
	std::initializer_list<unsigned char> bytes;
	enum reason_type type;
	unsigned int mem_width, reg_width;
	unsigned long value; /* the register operand's, or the immediate for IMM_WRITE */
};

const decode_case cases[] = {
	{ "mov %eax,(%rdx)", { 0x89, 0x02 }, REG_WRITE, 4, 4, AX & 0xffffffff },
	{ "mov %ax,(%rdx)", { 0x66, 0x89, 0x02 }, REG_WRITE, 2, 2, AX & 0xffff },
	{ "mov %rax,(%rdx)", { 0x48, 0x89, 0x02 }, REG_WRITE, 8, 8, AX },
	{ "mov %r8d,(%rdx)", { 0x44, 0x89, 0x02 }, REG_WRITE, 4, 4, R8 & 0xffffffff },
	{ "mov %ah,(%rdx)", { 0x88, 0x22 }, REG_WRITE, 1, 1, (AX >> 8) & 0xff },
	{ "mov %spl,(%rdx)", { 0x40, 0x88, 0x22 }, REG_WRITE, 1, 1, SP & 0xff },
	{ "mov %r12b,(%rdx)", { 0x44, 0x88, 0x22 }, REG_WRITE, 1, 1, R12 & 0xff },
	{ "stos %eax", { 0xab }, REG_WRITE, 4, 4, AX & 0xffffffff },
	{ "rep stos %al", { 0xf3, 0xaa }, REG_WRITE, 1, 1, AX & 0xff },
	{ "mov (%rdx),%eax", { 0x8b, 0x02 }, REG_READ, 4, 4, AX & 0xffffffff },
	{ "mov (%rdx),%r8", { 0x4c, 0x8b, 0x02 }, REG_READ, 8, 8, R8 },
	{ "movzbl (%rdx),%eax", { 0x0f, 0xb6, 0x02 }, REG_READ, 1, 4, AX & 0xffffffff },
	{ "movzwl (%rdx),%eax", { 0x0f, 0xb7, 0x02 }, REG_READ, 2, 4, AX & 0xffffffff },
	{ "movsbl (%rdx),%eax", { 0x0f, 0xbe, 0x02 }, REG_READ, 1, 4, AX & 0xffffffff },
	{ "movswl (%rdx),%eax", { 0x0f, 0xbf, 0x02 }, REG_READ, 2, 4, AX & 0xffffffff },
	{ "movl $imm,(%rdx)", { 0xc7, 0x02, 0x78, 0x56, 0x34, 0x12 }, IMM_WRITE, 4, 4, 0x12345678 },
	{ "movw $imm,(%rdx)", { 0x66, 0xc7, 0x02, 0x34, 0x12 }, IMM_WRITE, 2, 2, 0x1234 },
	{ "movb $imm,0x10(%rdx)", { 0xc6, 0x42, 0x10, 0xab }, IMM_WRITE, 1, 1, 0xab },
	{ "movl $imm,disp32(%rdx)", { 0xc7, 0x82, 0x10, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde }, IMM_WRITE, 4, 4, 0xdeadbeef },
	{ "movl $imm,rip+disp32", { 0xc7, 0x05, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12 }, IMM_WRITE, 4, 4, 0x12345678 },
	/* A SIB byte comes before the displacement and the immediate. */
	{ "movl $imm,(%rsp)", { 0xc7, 0x04, 0x24, 0x78, 0x56, 0x34, 0x12 }, IMM_WRITE, 4, 4, 0x12345678 },
	{ "movl $imm,8(%rsp)", { 0xc7, 0x44, 0x24, 0x08, 0x78, 0x56, 0x34, 0x12 }, IMM_WRITE, 4, 4, 0x12345678 },
	{ "movl $imm,disp32(,%rax,4)", { 0xc7, 0x04, 0x85, 0, 0x10, 0, 0, 0x21, 0x43, 0x65, 0x87 }, IMM_WRITE, 4, 4,
	  0x87654321 },
	/* REX.W: eight bytes stored, of a sign-extended 32-bit immediate. */
	{ "movq $-1,(%rdx)", { 0x48, 0xc7, 0x02, 0xff, 0xff, 0xff, 0xff }, IMM_WRITE, 8, 8, ~0UL },
	{ "movq $1,(%rdx)", { 0x48, 0xc7, 0x02, 0x01, 0, 0, 0 }, IMM_WRITE, 8, 8, 1 },
};

TEST(pf_in, decodes_the_moves_drivers_use)
{
	for (const decode_case &c : cases) {
		SCOPED_TRACE(c.name);
		insn i(c.bytes);
		struct pt_regs regs = frame();
		host_log_reset();
		EXPECT_EQ(get_ins_type(i.addr()), c.type);
		EXPECT_EQ(get_ins_mem_width(i.addr()), c.mem_width);
		EXPECT_EQ(get_ins_reg_width(i.addr()), c.reg_width);
		if (c.type == IMM_WRITE)
			EXPECT_EQ(get_ins_imm_val(i.addr()), c.value);
		else
			EXPECT_EQ(get_ins_reg_val(i.addr(), &regs), c.value);
		EXPECT_TRUE(host_log_texts().empty());
	}
}

TEST(pf_in, prefixes)
{
	const struct {
		std::initializer_list<unsigned char> bytes;
		int len;
		unsigned shorted, enlarged, rexr, rex;
	} prefixes[] = {
		{ { 0x89, 0x02 }, 0, 0, 0, 0, 0 },
		{ { 0x66, 0xf0, 0x44, 0x48, 0x89 }, 4, 1, 1, 1, 1 },
		{ { 0x41, 0x8b, 0x02 }, 1, 0, 0, 0, 1 },
		{ { 0x4c, 0x8b, 0x02 }, 1, 0, 1, 1, 1 },
		{ { 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0x67, 0xf2, 0xf3, 0xab }, 9, 0, 0, 0, 0 },
	};
	for (const auto &p : prefixes) {
		insn i(p.bytes);
		struct prefix_bits prf;
		memset(&prf, 0xff, sizeof(prf));
		EXPECT_EQ(skip_prefix(i.b, &prf), p.len);
		EXPECT_EQ(prf.shorted, p.shorted);
		EXPECT_EQ(prf.enlarged, p.enlarged);
		EXPECT_EQ(prf.rexr, p.rexr);
		EXPECT_EQ(prf.rex, p.rex);
	}
}

TEST(pf_in, other_instructions_are_refused_with_their_message)
{
	struct pt_regs regs = frame();
	const struct {
		std::initializer_list<unsigned char> bytes;
		const char *opcode;
	} others[] = {
		{ { 0x90 }, "0x90" },             /* nop */
		{ { 0x01, 0x02 }, "0x01" },       /* add %eax,(%rdx) */
		{ { 0x0f, 0xb1, 0x02 }, "0xb10f" }, /* cmpxchg */
	};
	for (const auto &o : others) {
		SCOPED_TRACE(o.opcode);
		insn i(o.bytes);
		EXPECT_EQ(get_ins_type(i.addr()), OTHERS);
		host_log_reset();
		EXPECT_EQ(get_ins_mem_width(i.addr()), 0u);
		EXPECT_TRUE(logged((std::string("mmiotrace: Unknown opcode ") + o.opcode).c_str()));
		host_log_reset();
		EXPECT_EQ(get_ins_reg_width(i.addr()), 0u);
		EXPECT_TRUE(logged((std::string("mmiotrace: Unknown opcode ") + o.opcode).c_str()));
		host_log_reset();
		EXPECT_EQ(get_ins_reg_val(i.addr(), &regs), 0u);
		EXPECT_TRUE(logged((std::string("mmiotrace: Not a register instruction, opcode ") + o.opcode).c_str()));
		host_log_reset();
		EXPECT_EQ(get_ins_imm_val(i.addr()), 0u);
		EXPECT_TRUE(logged((std::string("mmiotrace: Not an immediate instruction, opcode ") + o.opcode).c_str()));
	}
	/* A register is not an immediate store's or a load's value. */
	insn imm({ 0xc7, 0x02, 1, 2, 3, 4 });
	host_log_reset();
	EXPECT_EQ(get_ins_reg_val(imm.addr(), &regs), 0u);
	EXPECT_TRUE(logged("mmiotrace: Not a register instruction, opcode 0xc7"));
	insn load({ 0x8b, 0x02 });
	host_log_reset();
	EXPECT_EQ(get_ins_imm_val(load.addr()), 0u);
	EXPECT_TRUE(logged("mmiotrace: Not an immediate instruction, opcode 0x8b"));
}

TEST(pf_in, register_destination_of_an_immediate_store)
{
	/* mov $imm,%eax touches no memory: reported, the immediate read right after ModRM. */
	insn i({ 0xc7, 0xc0, 0x78, 0x56, 0x34, 0x12 });
	host_log_reset();
	EXPECT_EQ(get_ins_imm_val(i.addr()), 0x12345678u);
	EXPECT_TRUE(logged("mmiotrace: not a memory access instruction at 0x"));
	EXPECT_TRUE(logged("rm_mod=0xc0"));
}

TEST(pf_in, register_numbers)
{
	struct pt_regs regs = frame();
	EXPECT_EQ(get_reg_w32(0, &regs), &regs.ax);
	EXPECT_EQ(get_reg_w32(4, &regs), &regs.sp);
	EXPECT_EQ(get_reg_w32(8, &regs), &regs.r8);
	EXPECT_EQ(get_reg_w32(15, &regs), &regs.r15);
	host_log_reset();
	EXPECT_EQ(get_reg_w32(16, &regs), nullptr);
	EXPECT_TRUE(logged("mmiotrace: Error reg no# 16"));
	EXPECT_EQ(get_reg_w32(-1, &regs), nullptr);
}

} // namespace
