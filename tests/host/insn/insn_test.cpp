/*
 * Decoder tests over hand-assembled instructions: lengths and fields of
 * whole instructions in both modes, prefixes, VEX/EVEX forms, rejected
 * encodings and buffers cut short.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <asm/insn.h>
#include "host_unprefix.h"

#include "../../kernel/insn_samples.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A negative buf_len means the whole vector. The returned struct still points into b's storage,
// and most callers pass a braced temporary, so after the call only decoded fields and lengths may
// be read, not next_byte or kaddr.
struct insn decode(const Bytes &b, bool x86_64, int buf_len = -1)
{
	struct insn insn;
	insn_init(&insn, b.data(), buf_len < 0 ? (int)b.size() : buf_len, x86_64);
	insn_get_length(&insn);
	return insn;
}

std::string hex(const Bytes &b)
{
	std::string s;
	// Room for two hex digits, the space and the terminating NUL.
	char buf[4];
	// Taking the bytes as unsigned char keeps 0xff as "ff "; a sign-extended char would reach %02x
	// as ffffffff and be cut off by the buffer size.
	for (unsigned char c : b) {
		snprintf(buf, sizeof(buf), "%02x ", c);
		s += buf;
	}
	return s;
}

/* -1 means "not checked". */
struct Case {
	// Shown in failure messages and turned into the test name by case_name.
	const char *what;
	bool x86_64;
	Bytes bytes;
	int length;
	// Escape bytes count, so 0x0f 0x38 0xf0 is 3. Under VEX or EVEX the map is encoded in the
	// prefix and the count is 1.
	int opcode_bytes;	/* nbytes of the opcode */
	int modrm;		/* nbytes of the ModRM */
	int sib;
	int disp;		/* nbytes of the displacement */
	// Instructions with a two-part constant split it between imm and imm2: imm64 and moffs64 as 4
	// + 4, a far pointer as 4 + 2 and ENTER as 2 + 1.
	int imm;		/* nbytes of the first immediate or offset */
	int imm2;		/* nbytes of the second */
	// Operand size in bytes: 2 after 0x66, 8 with REX.W, VEX.W or a 64-bit instruction that forces
	// it, such as a near call, and otherwise 4. A 0x66 implied by the pp bits of a VEX prefix does
	// not shrink it, so VMOVDQA expects 4.
	int opnd;
	// Address size in bytes: 8 in 64-bit and 4 in 32-bit code, and 0x67 halves either one.
	int addr;
	// 2 for 0xc5, 3 for 0xc4 and 4 for 0x62. In 32-bit code these bytes are a prefix only when the
	// next byte has its top two bits set: c5 f8 is VEX, while c5 06 is LDS with ModRM 0x06 and
	// expects 0.
	int vex;		/* nbytes of the VEX/EVEX prefix */
};

// Rows are filled by position, so their columns must follow the field order of Case. For the nopw
// row, ModRM 0x84 has mod 2 and rm 4, which calls for a SIB and a 4-byte displacement: 1 prefix +
// 2 opcode + 1 ModRM + 1 SIB + 4 = 9 bytes.
const Case cases[] = {
	/* what                       64  bytes                                         len op mr sib dsp imm im2 opnd addr vex */
	{ "nop",                      1, { 0x90 },                                        1, 1, 0, 0, 0, 0, 0, 4, 8, 0 },
	{ "syscall",                  1, { 0x0f, 0x05 },                                  2, 2, 0, 0, 0, 0, 0, 4, 8, 0 },
	{ "mov rax, imm32 (grp5)",    1, { 0x48, 0xc7, 0xc0, 1, 0, 0, 0 },                7, 1, 1, 0, 0, 4, 0, 8, 8, 0 },
	{ "repeated 0x66",            1, { 0x66, 0x66, 0x90 },                            3, 1, 0, 0, 0, 0, 0, 2, 8, 0 },
	{ "movabs rax, imm64",        1, { 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8 },        10, 1, 0, 0, 0, 4, 4, 8, 8, 0 },
	{ "mov ax, imm16",            1, { 0x66, 0xb8, 0x34, 0x12 },                      4, 1, 0, 0, 0, 2, 0, 2, 8, 0 },
	{ "mov eax, [rip+d32]",       1, { 0x8b, 0x05, 1, 2, 3, 4 },                      6, 1, 1, 0, 4, 0, 0, 4, 8, 0 },
	{ "mov eax, [rsp+8]",         1, { 0x8b, 0x44, 0x24, 0x08 },                      4, 1, 1, 1, 1, 0, 0, 4, 8, 0 },
	{ "mov eax, [d32] via SIB",   1, { 0x8b, 0x04, 0x25, 1, 2, 3, 4 },                7, 1, 1, 1, 4, 0, 0, 4, 8, 0 },
	{ "mov eax, [r13+0]",         1, { 0x41, 0x8b, 0x45, 0x00 },                      4, 1, 1, 0, 1, 0, 0, 4, 8, 0 },
	{ "mov eax, [rax+d32]",       1, { 0x8b, 0x80, 1, 2, 3, 4 },                      6, 1, 1, 0, 4, 0, 0, 4, 8, 0 },
	{ "mov dil, al (REX no W)",   1, { 0x40, 0x88, 0xc7 },                            3, 1, 1, 0, 0, 0, 0, 4, 8, 0 },
	{ "call rel32",               1, { 0xe8, 1, 2, 3, 4 },                            5, 1, 0, 0, 0, 4, 0, 8, 8, 0 },
	{ "call [rip+d32]",           1, { 0xff, 0x15, 1, 2, 3, 4 },                      6, 1, 1, 0, 4, 0, 0, 8, 8, 0 },
	{ "push imm8",                1, { 0x6a, 0x10 },                                  2, 1, 0, 0, 0, 1, 0, 8, 8, 0 },
	{ "jmp short",                1, { 0xeb, 0xfe },                                  2, 1, 0, 0, 0, 1, 0, 8, 8, 0 },
	{ "je rel32",                 1, { 0x0f, 0x84, 1, 2, 3, 4 },                      6, 2, 0, 0, 0, 4, 0, 8, 8, 0 },
	{ "ret imm16",                1, { 0xc2, 0x08, 0x00 },                            3, 1, 0, 0, 0, 2, 0, 8, 8, 0 },
	{ "enter 16,1",               1, { 0xc8, 0x10, 0x00, 0x01 },                      4, 1, 0, 0, 0, 2, 1, 4, 8, 0 },
	{ "movabs eax, moffs64",      1, { 0xa1, 1, 2, 3, 4, 5, 6, 7, 8 },                9, 1, 0, 0, 0, 4, 4, 4, 8, 0 },
	{ "mov eax, moffs32 (0x67)",  1, { 0x67, 0xa1, 1, 2, 3, 4 },                      6, 1, 0, 0, 0, 4, 0, 4, 4, 0 },
	{ "test cl, imm8 (grp6 /0)",  1, { 0xf6, 0xc1, 0x01 },                            3, 1, 1, 0, 0, 1, 0, 4, 8, 0 },
	{ "not cl (grp6 /2)",         1, { 0xf6, 0xd1 },                                  2, 1, 1, 0, 0, 0, 0, 4, 8, 0 },
	{ "test ecx, imm32",          1, { 0xf7, 0xc1, 1, 2, 3, 4 },                      6, 1, 1, 0, 0, 4, 0, 4, 8, 0 },
	{ "test cx, imm16",           1, { 0x66, 0xf7, 0xc1, 1, 2 },                      5, 1, 1, 0, 0, 2, 0, 2, 8, 0 },
	{ "bt eax, 3 (grp21)",        1, { 0x0f, 0xba, 0xe0, 0x03 },                      4, 2, 1, 0, 0, 1, 0, 4, 8, 0 },
	{ "nopl 0(rax,rax)",          1, { 0x0f, 0x1f, 0x44, 0x00, 0x00 },                5, 2, 1, 1, 1, 0, 0, 4, 8, 0 },
	{ "nopw 0(rax,rax) d32",      1, { 0x66, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 },       9, 2, 1, 1, 4, 0, 0, 2, 8, 0 },
	{ "endbr64",                  1, { 0xf3, 0x0f, 0x1e, 0xfa },                      4, 2, 1, 0, 0, 0, 0, 4, 8, 0 },
	{ "popcnt rax, rcx",          1, { 0xf3, 0x48, 0x0f, 0xb8, 0xc1 },                5, 2, 1, 0, 0, 0, 0, 8, 8, 0 },
	{ "bsf ax, cx (0x66 variant)",1, { 0x66, 0x0f, 0xbc, 0xc1 },                      4, 2, 1, 0, 0, 0, 0, 2, 8, 0 },
	{ "movbe eax, [rsi]",         1, { 0x0f, 0x38, 0xf0, 0x06 },                      4, 3, 1, 0, 0, 0, 0, 4, 8, 0 },
	{ "crc32 eax, ecx",           1, { 0xf2, 0x0f, 0x38, 0xf1, 0xc1 },                5, 3, 1, 0, 0, 0, 0, 4, 8, 0 },
	{ "palignr mm, imm8",         1, { 0x0f, 0x3a, 0x0f, 0xc1, 0x08 },                5, 3, 1, 0, 0, 1, 0, 4, 8, 0 },
	{ "palignr xmm, imm8",        1, { 0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08 },          6, 3, 1, 0, 0, 1, 0, 2, 8, 0 },
	{ "pfadd (3DNow! suffix)",    1, { 0x0f, 0x0f, 0xc1, 0x9e },                      4, 2, 1, 0, 0, 1, 0, 4, 8, 0 },
	{ "psrlw mm, imm8 (grp14)",   1, { 0x0f, 0x71, 0xd0, 0x02 },                      4, 2, 1, 0, 0, 1, 0, 4, 8, 0 },
	{ "pslldq xmm, imm8 (grp16)", 1, { 0x66, 0x0f, 0x73, 0xf8, 0x04 },                5, 2, 1, 0, 0, 1, 0, 2, 8, 0 },
	{ "xabort",                   1, { 0xc6, 0xf8, 0x01 },                            3, 1, 1, 0, 0, 1, 0, 4, 8, 0 },
	{ "xbegin",                   1, { 0xc7, 0xf8, 0, 0, 0, 0 },                      6, 1, 1, 0, 0, 4, 0, 4, 8, 0 },
	{ "lea eax,[rax+rcx*4+d8]",   1, { 0x8d, 0x44, 0x88, 0x10 },                      4, 1, 1, 1, 1, 0, 0, 4, 8, 0 },
	/* VEX and EVEX */
	{ "vzeroupper",               1, { 0xc5, 0xf8, 0x77 },                            3, 1, 0, 0, 0, 0, 0, 4, 8, 2 },
	{ "vmovdqa ymm0, [rsi]",      1, { 0xc5, 0xfd, 0x6f, 0x06 },                      4, 1, 1, 0, 0, 0, 0, 4, 8, 2 },
	{ "vpsrldq (VEX group)",      1, { 0xc5, 0xf9, 0x73, 0xd8, 0x04 },                5, 1, 1, 0, 0, 1, 0, 4, 8, 2 },
	{ "vinsertf128",              1, { 0xc4, 0xe3, 0x7d, 0x18, 0xc1, 0x01 },          6, 1, 1, 0, 0, 1, 0, 4, 8, 3 },
	{ "vbroadcastss [rip+d32]",   1, { 0xc4, 0xe2, 0x79, 0x18, 0x05, 0x10, 0, 0, 0 }, 9, 1, 1, 0, 4, 0, 0, 4, 8, 3 },
	{ "andn (VEX.W1)",            1, { 0xc4, 0xe2, 0xe0, 0xf2, 0xc8 },                5, 1, 1, 0, 0, 0, 0, 8, 8, 3 },
	{ "blsr (VEX group 25)",      1, { 0xc4, 0xe2, 0xe0, 0xf3, 0xc8 },                5, 1, 1, 0, 0, 0, 0, 8, 8, 3 },
	{ "rorx (map 3, pp f2)",      1, { 0xc4, 0xe3, 0xfb, 0xf0, 0xd8, 0x03 },          6, 1, 1, 0, 0, 1, 0, 8, 8, 3 },
	{ "vpgatherdd",               1, { 0xc4, 0xe2, 0x69, 0x90, 0x04, 0x88 },          6, 1, 1, 1, 0, 0, 0, 4, 8, 3 },
	{ "vfmadd231ps",              1, { 0xc4, 0xe2, 0x75, 0xb8, 0xc2 },                5, 1, 1, 0, 0, 0, 0, 4, 8, 3 },
	{ "vmovups zmm0, [rsi]",      1, { 0x62, 0xf1, 0x7c, 0x48, 0x10, 0x06 },          6, 1, 1, 0, 0, 0, 0, 4, 8, 4 },
	{ "vprord (EVEX group 15)",   1, { 0x62, 0xf1, 0x7d, 0x48, 0x72, 0xc0, 0x05 },    7, 1, 1, 0, 0, 1, 0, 4, 8, 4 },
	/* 32-bit code */
	{ "32: lds eax, [esi]",       0, { 0xc5, 0x06 },                                  2, 1, 1, 0, 0, 0, 0, 4, 4, 0 },
	{ "32: les eax, [esi]",       0, { 0xc4, 0x06 },                                  2, 1, 1, 0, 0, 0, 0, 4, 4, 0 },
	{ "32: bound eax, [eax]",     0, { 0x62, 0x00 },                                  2, 1, 1, 0, 0, 0, 0, 4, 4, 0 },
	{ "32: vzeroupper",           0, { 0xc5, 0xf8, 0x77 },                            3, 1, 0, 0, 0, 0, 0, 4, 4, 2 },
	{ "32: dec eax (no REX)",     0, { 0x48 },                                        1, 1, 0, 0, 0, 0, 0, 4, 4, 0 },
	{ "32: push eax (no force64)",0, { 0x50 },                                        1, 1, 0, 0, 0, 0, 0, 4, 4, 0 },
	{ "32: ljmp far pointer",     0, { 0xea, 0, 0, 0, 0, 0x10, 0x00 },                7, 1, 0, 0, 0, 4, 2, 4, 4, 0 },
	{ "32: lcall ptr16:16",       0, { 0x66, 0x9a, 0, 0, 0x10, 0x00 },                6, 1, 0, 0, 0, 2, 2, 2, 4, 0 },
	{ "32: 16-bit addr d16",      0, { 0x67, 0x8b, 0x06, 0x34, 0x12 },                5, 1, 1, 0, 2, 0, 0, 4, 2, 0 },
	{ "32: 16-bit addr, rm 4",    0, { 0x67, 0x8b, 0x04 },                            3, 1, 1, 0, 0, 0, 0, 4, 2, 0 },
	{ "32: 16-bit mod 2 d16",     0, { 0x67, 0x8b, 0x87, 0x34, 0x12 },                5, 1, 1, 0, 2, 0, 0, 4, 2, 0 },
	{ "32: moffs16 with 0x67",    0, { 0x67, 0xa1, 0x34, 0x12 },                      4, 1, 0, 0, 0, 2, 0, 4, 2, 0 },
	{ "32: mov eax, [d32]",       0, { 0x8b, 0x05, 1, 2, 3, 4 },                      6, 1, 1, 0, 4, 0, 0, 4, 4, 0 },
	{ "32: mov eax, imm32",       0, { 0xb8, 1, 2, 3, 4 },                            5, 1, 0, 0, 0, 4, 0, 4, 4, 0 },
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as a dump of raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.what;
}

class Decode : public ::testing::TestWithParam<Case> {};

// Runs once per row of the table. The checks are all EXPECT, so one bad row reports every field
// that differs, which helps to see at which step the decoding went astray.
TEST_P(Decode, FieldsAndLength)
{
	const Case &c = GetParam();
	struct insn insn = decode(c.bytes, c.x86_64);
	// The checks below do not name the row; this trace adds its text and bytes to each failure.
	SCOPED_TRACE(std::string(c.what) + ": " + hex(c.bytes));

	EXPECT_EQ(insn.length, c.length);
	// Needed besides the length, because a decode that stops early also leaves a length, as the
	// truncation test shows.
	EXPECT_TRUE(insn_complete(&insn));
	EXPECT_EQ(insn.opcode.nbytes, c.opcode_bytes);
	EXPECT_EQ(insn.modrm.nbytes, c.modrm);
	EXPECT_EQ(insn.sib.nbytes, c.sib);
	EXPECT_EQ(insn.displacement.nbytes, c.disp);
	EXPECT_EQ(insn.immediate.nbytes, c.imm);
	EXPECT_EQ(insn.immediate2.nbytes, c.imm2);
	EXPECT_EQ(insn.opnd_bytes, c.opnd);
	EXPECT_EQ(insn.addr_bytes, c.addr);
	EXPECT_EQ(insn.vex_prefix.nbytes, c.vex);
	/* The fields account for every byte. */
	EXPECT_EQ(insn.prefixes.nbytes + insn.rex_prefix.nbytes + insn.vex_prefix.nbytes +
			  insn.opcode.nbytes + insn.modrm.nbytes + insn.sib.nbytes +
			  insn.displacement.nbytes + insn.immediate.nbytes + insn.immediate2.nbytes,
		  insn.length);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and requires the
// names to be unique. The row "mov eax, [rip+d32]" at index 6 becomes "6_mov_eax___rip_d32_".
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
	std::string name;
	// The cast is required because isalnum is undefined for negative values other than EOF, which
	// a plain char may hold.
	for (const char *c = info.param.what; *c; c++)
		name += isalnum((unsigned char)*c) ? *c : '_';
	// The index keeps names distinct even if two descriptions become equal once punctuation is
	// replaced.
	return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(cases), case_name);

TEST(InsnValues, SignExtensionAndHalves)
{
	/* mov rax, [rax-0x10]; add eax, -2; movabs with both halves; far pointer */
	struct insn a = decode({ 0x48, 0x8b, 0x40, 0xf0 }, true);
	// The one-byte displacement 0xf0 is sign-extended to the full width of value: 0xf0 - 0x100 =
	// -16.
	EXPECT_EQ(a.displacement.value, -16);
	struct insn b = decode({ 0x83, 0xc0, 0xfe }, true);
	EXPECT_EQ(b.immediate.value, -2);
	// The constant is little-endian, so the low half comes first: 88 77 66 55 becomes 0x55667788
	// in immediate1 and 44 33 22 11 becomes 0x11223344 in immediate2.
	struct insn c = decode({ 0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 }, true);
	EXPECT_EQ((uint32_t)c.immediate1.value, 0x55667788u);
	EXPECT_EQ((uint32_t)c.immediate2.value, 0x11223344u);
	// A far pointer stores its offset before its segment selector: 78 56 34 12 is the offset
	// 0x12345678 and 10 00 the selector 0x10.
	struct insn d = decode({ 0xea, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00 }, false);
	EXPECT_EQ(d.immediate1.value, 0x12345678);
	EXPECT_EQ(d.immediate2.value, 0x10);
	// With 0x67 in 32-bit code, ModRM 0x06 (mod 0, rm 6) means a bare 16-bit displacement. The
	// bytes 00 80 read as 0x8000, which sign-extends to -32768.
	struct insn e = decode({ 0x67, 0x8b, 0x06, 0x00, 0x80 }, false);
	EXPECT_EQ(e.displacement.value, -32768);
	EXPECT_EQ(d.opcode.bytes[0], 0xea);
	EXPECT_EQ(c.rex_prefix.bytes[0], 0x48);
}

// nbytes counts every prefix byte consumed, while the bytes array holds distinct prefixes only.
// Slot 3 has a second duty: it ends up with the last prefix, the one that selects the opcode
// variant.
TEST(InsnPrefixes, RecordedOnceLastInSlotThree)
{
	/* f3 66 f3: two distinct recorded, three counted, 0xf3 last: MOVSS. */
	struct insn a = decode({ 0xf3, 0x66, 0xf3, 0x0f, 0x10, 0xc0 }, true);
	EXPECT_EQ(a.prefixes.nbytes, 3);
	EXPECT_EQ(a.prefixes.bytes[0], 0xf3);
	EXPECT_EQ(a.prefixes.bytes[1], 0x66);
	// Slot 3 was still free, so the last prefix is copied there and also stays in slot 0.
	EXPECT_EQ(a.prefixes.bytes[3], 0xf3);
	EXPECT_EQ(insn_last_prefix_id(&a), INAT_PFX_REPE);
	// 0x66 sets the operand size wherever it stands, even though 0xf3 is the one that selects the
	// variant.
	EXPECT_EQ(a.opnd_bytes, 2);
	EXPECT_EQ(a.length, 6);

	/* Four distinct, the second repeated last: it moves to slot 3. */
	struct insn b = decode({ 0x66, 0xf2, 0x2e, 0xf3, 0xf2, 0x90 }, true);
	// The slots first fill as 66 f2 2e f3. The final f2 is a repeat, so it trades places with the
	// f3 in slot 3, giving 66 f3 2e f2, and no recorded prefix is lost.
	EXPECT_EQ(b.prefixes.nbytes, 5);
	EXPECT_EQ(b.prefixes.bytes[0], 0x66);
	EXPECT_EQ(b.prefixes.bytes[1], 0xf3);
	EXPECT_EQ(b.prefixes.bytes[2], 0x2e);
	EXPECT_EQ(b.prefixes.bytes[3], 0xf2);
	EXPECT_EQ(b.length, 6);

	/* A fifth distinct prefix is left as the opcode. */
	struct insn c = decode({ 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90 }, true);
	// The four slots are taken by 26 2e 36 3e, so 0x64 ends the prefix step. The length is 4 + 1 =
	// 5 and the 0x90 after it is not consumed.
	EXPECT_EQ(c.prefixes.nbytes, 4);
	EXPECT_EQ(c.opcode.bytes[0], 0x64);
	EXPECT_EQ(c.length, 5);

	/* A repeated 0x67 toggles the address size once only. */
	struct insn d = decode({ 0x67, 0x67, 0x8b, 0x00 }, true);
	// Toggling for each 0x67 would bring the size back to 8.
	EXPECT_EQ(d.addr_bytes, 4);
	EXPECT_EQ(d.length, 4);

	/* Fourteen prefixes and an opcode fill the largest instruction. */
	Bytes fifteen(14, 0x66);
	fifteen.push_back(0x90);
	struct insn e = decode(fifteen, true);
	EXPECT_EQ(e.length, 15);
	EXPECT_TRUE(e.opcode.got);
}

/*
 * A hypervisor's forced-emulation prefix belongs to the instruction after
 * it: UD2 "xen" CPUID is one instruction, never a UD2 and a jump.
 */
TEST(InsnPrefixes, EmulationPrefixJoinsTheNextInstruction)
{
	const struct {
		const char *what;
		Bytes bytes;
		// The length includes the emulation prefix: 5 bytes of UD2 and text plus the 2 bytes of
		// CPUID make 7.
		int prefix, length;
		// The opcode expected once the prefix has been skipped. If the text does not match in
		// full, the UD2 itself is the opcode and its length is 2.
		unsigned char op0, op1;
	} rows[] = {
		{ "xen cpuid", { 0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2 }, 5, 7, 0x0f, 0xa2 },
		{ "kvm cpuid", { 0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2 }, 5, 7, 0x0f, 0xa2 },
		{ "plain ud2", { 0x0f, 0x0b, 0x90 }, 0, 2, 0x0f, 0x0b },
		{ "ud2 and another text", { 0x0f, 0x0b, 'x', 'e', 'm', 0x0f, 0xa2 }, 0, 2, 0x0f, 0x0b },
	};
	for (const auto &r : rows) {
		struct insn in = decode(r.bytes, true);
		EXPECT_EQ(in.emulate_prefix_size, r.prefix) << r.what;
		EXPECT_EQ(in.length, r.length) << r.what;
		EXPECT_EQ(in.opcode.bytes[0], r.op0) << r.what;
		EXPECT_EQ(in.opcode.bytes[1], r.op1) << r.what;
	}
	/* Cut short inside the prefix: no prefix is seen. */
	struct insn cut = decode({ 0x0f, 0x0b, 'x', 'e' }, true);
	EXPECT_EQ(cut.emulate_prefix_size, 0);
}

/* Encodings the decoder rejects get attribute 0 and no ModRM or immediate. */
TEST(InsnRejected, AttributeZero)
{
	static const struct {
		const char *what;
		Bytes bytes;
		// Bytes consumed before the decoder gave up. The two VEX group rows include the ModRM
		// byte, since its reg bits pick the group entry: c5 f8 71 d0 02 gives 2 + 1 + 1 = 4,
		// leaving out only the immediate.
		int length;
	} rejected[] = {
		{ "VEX-only opcode without VEX", { 0x66, 0x0f, 0x38, 0x0c, 0xc0 }, 4 },
		{ "ANDN without VEX", { 0x0f, 0x38, 0xf2, 0xc0 }, 3 },
		{ "EVEX-only opcode under VEX", { 0xc4, 0xe2, 0x79, 0x11, 0xc0 }, 4 },
		{ "VEX on a legacy-only opcode", { 0xc5, 0xf8, 0xa3, 0xc0 }, 3 },
		{ "VEX on a group without VEX forms", { 0xc5, 0xf8, 0x00, 0xc0 }, 4 },
		{ "VEX map 4", { 0xc4, 0xe4, 0x78, 0x10, 0xc0 }, 4 },
		{ "EVEX map 0", { 0x62, 0xf0, 0x7c, 0x48, 0x10, 0x06 }, 5 },
		{ "no 0xf3 table behind 0x0f 0x3a", { 0xf3, 0x0f, 0x3a, 0x0f, 0xc1, 0x08 }, 4 },
		{ "VEX group entry without VEX form", { 0xc5, 0xf8, 0x71, 0xd0, 0x02 }, 4 },
	};
	for (const auto &r : rejected) {
		SCOPED_TRACE(r.what);
		struct insn insn = decode(r.bytes, true);
		// A zero attribute alone does not prove rejection, as the plain opcode 0x90 has it too;
		// the length checked next shows where decoding stopped.
		EXPECT_EQ(insn.attr, 0u);
		EXPECT_EQ(insn.length, r.length);
		EXPECT_EQ(insn.immediate.nbytes, 0);
	}
}

/* A buffer cut short stops the step that needs the missing bytes. */
TEST(InsnTruncated, StepsStopAtBufferEnd)
{
	static const struct {
		const char *what;
		Bytes bytes;
		bool x86_64;
		// Bytes taken by the parts that were read. An imm64 or far pointer missing its second part
		// counts for nothing, so 48 b8 with five constant bytes gives 2, but ENTER keeps its first
		// immediate: 1 + 2 = 3.
		int length;
		// Each flag says that the step finished, not that the field has bytes: with b8 01 00 the
		// ModRM and displacement steps are done though neither field exists. A lone 0x66 leaves
		// prefixes false because the step has to see the byte that ends the run.
		bool prefixes, opcode, modrm, disp, imm;
	} cut[] = {
		{ "empty", {}, true, 0, false, false, false, false, false },
		{ "prefix only", { 0x66 }, true, 1, false, false, false, false, false },
		{ "VEX first byte only", { 0xc5 }, true, 0, false, false, false, false, false },
		{ "three-byte VEX cut", { 0xc4, 0xe2 }, true, 0, false, false, false, false, false },
		{ "EVEX cut", { 0x62, 0xf1, 0x7c }, true, 0, false, false, false, false, false },
		{ "escape without its second byte", { 0x0f }, true, 0, true, false, false, false, false },
		{ "0x0f 0x38 without the third", { 0x0f, 0x38 }, true, 0, true, false, false, false, false },
		{ "ModRM missing", { 0x8b }, true, 1, true, true, false, false, false },
		{ "SIB missing", { 0x8b, 0x04 }, true, 2, true, true, true, false, false },
		{ "displacement cut", { 0x8b, 0x05, 1, 2 }, true, 2, true, true, true, false, false },
		{ "immediate cut", { 0xb8, 0x01, 0x00 }, true, 1, true, true, true, true, false },
		{ "imm64 half present", { 0x48, 0xb8, 1, 2, 3, 4, 5 }, true, 2, true, true, true, true, false },
		{ "far pointer segment cut", { 0xea, 0, 0, 0, 0, 0x10 }, false, 1, true, true, true, true, false },
		{ "enter second immediate", { 0xc8, 0x10, 0x00 }, true, 3, true, true, true, true, false },
	};
	for (const auto &c : cut) {
		SCOPED_TRACE(c.what);
		/* Copy into an exact-size heap block so ASan sees any overread. */
		unsigned char *buf = new unsigned char[c.bytes.size() + 1];
		std::copy(c.bytes.begin(), c.bytes.end(), buf);
		struct insn insn;
		insn_init(&insn, buf, (int)c.bytes.size(), c.x86_64);
		insn_get_length(&insn);
		EXPECT_EQ(insn.length, c.length);
		// The double negation reduces got to a bool so that it compares with the table's flag.
		EXPECT_EQ(!!insn.prefixes.got, c.prefixes);
		EXPECT_EQ(!!insn.opcode.got, c.opcode);
		EXPECT_EQ(!!insn.modrm.got, c.modrm);
		EXPECT_EQ(!!insn.displacement.got, c.disp);
		EXPECT_EQ(!!insn.immediate.got, c.imm);
		EXPECT_FALSE(insn_complete(&insn));
		// The struct points into this block, so it is freed only after the last check. An ASSERT
		// above would return early and leak it.
		delete[] buf;
	}
}

TEST(InsnInit, CapsBufferAndSetsSizes)
{
	unsigned char buf[32] = { 0x90 };
	struct insn insn;
	// The buffer is 32 bytes long, but the readable window is cut to MAX_INSN_SIZE. A shorter
	// buffer, like the 3 bytes given below, keeps its own size.
	insn_init(&insn, buf, sizeof(buf), 1);
	EXPECT_EQ(insn.end_kaddr - insn.kaddr, MAX_INSN_SIZE);
	EXPECT_EQ(insn.next_byte, buf);
	EXPECT_EQ(insn.opnd_bytes, 4);
	EXPECT_EQ(insn.addr_bytes, 8);
	EXPECT_EQ(insn.x86_64, 1);
	// Initialising a used struct again must replace the mode and sizes of the previous run.
	insn_init(&insn, buf, 3, 0);
	EXPECT_EQ(insn.end_kaddr - insn.kaddr, 3);
	EXPECT_EQ(insn.addr_bytes, 4);
	EXPECT_EQ(insn.x86_64, 0);

	/* Sixteen prefixes in a long buffer: only the first fifteen are read. */
	Bytes many(16, 0x66);
	many.push_back(0x90);
	struct insn m = decode(many, true);
	// All fifteen bytes in the window are prefixes, so the step never meets the byte that would
	// end it: the length is 15 but got stays unset. Fourteen prefixes and an opcode do complete.
	EXPECT_EQ(m.length, 15);
	EXPECT_FALSE(m.prefixes.got);
}

TEST(InsnSteps, LazyAndIdempotent)
{
	// A named vector, because next_byte is compared with its data after decoding.
	Bytes b = { 0x48, 0x8b, 0x44, 0x24, 0x08 };
	struct insn insn;
	insn_init(&insn, b.data(), (int)b.size(), 1);
	// Asking for the SIB runs the earlier steps it depends on, but none of the later ones.
	insn_get_sib(&insn);
	EXPECT_TRUE(insn.prefixes.got && insn.opcode.got && insn.modrm.got && insn.sib.got);
	EXPECT_FALSE(insn.displacement.got);
	// REX, opcode, ModRM and SIB take one byte each, so the next unread byte is the displacement
	// at offset 4.
	EXPECT_EQ(insn.next_byte, b.data() + 4);
	insn_get_modrm(&insn);			/* already done: nothing moves */
	EXPECT_EQ(insn.next_byte, b.data() + 4);
	insn_get_length(&insn);
	// The second call must not advance next_byte or add to the length.
	insn_get_length(&insn);
	EXPECT_EQ(insn.length, 5);
	EXPECT_EQ(insn.next_byte, b.data() + 5);
}

TEST(InsnRipRelative, ModAndMode)
{
	// This local table hides the file-level one of the same name inside the test.
	static const struct {
		Bytes bytes;
		bool x86_64;
		// Expected to be 1 only for mod 0 with rm 5 in 64-bit mode. ModRM 0x05 qualifies, 0x45 has
		// mod 1, and in 32-bit code the same 0x05 is an absolute address.
		int rip;
	} cases[] = {
		{ { 0x8b, 0x05, 1, 2, 3, 4 }, true, 1 },
		{ { 0x8b, 0x05, 1, 2, 3, 4 }, false, 0 },
		{ { 0x48, 0x8d, 0x3d, 1, 2, 3, 4 }, true, 1 },	/* lea rdi, [rip+d32] */
		{ { 0x8b, 0x45, 0x00 }, true, 0 },
		{ { 0x8b, 0x04, 0x25, 1, 2, 3, 4 }, true, 0 },	/* absolute through SIB */
		{ { 0x90 }, true, 0 },
	};
	for (const auto &c : cases) {
		struct insn insn;
		// No decode step is called first: the query has to fetch the ModRM by itself.
		insn_init(&insn, c.bytes.data(), (int)c.bytes.size(), c.x86_64);
		// Both sides are reduced to a truth value, so any nonzero answer counts as yes.
		EXPECT_EQ(insn_rip_relative(&insn) != 0, c.rip != 0) << hex(c.bytes);
	}
}

/* Rows of the tables whose values are fixed by the attribute encoding. */
TEST(InatTables, FixedRows)
{
	// Short names let each expected attribute read as a plain OR of its flags.
	const insn_attr_t M = INAT_MODRM, F64 = INAT_FORCE64, VAR = INAT_VARIANT, V = INAT_VEXOK;
	const insn_attr_t Ib = INAT_MAKE_IMM(INAT_IMM_BYTE), Iw = INAT_MAKE_IMM(INAT_IMM_WORD);
	const insn_attr_t Iz = INAT_MAKE_IMM(INAT_IMM_VWORD32), Iv = INAT_MAKE_IMM(INAT_IMM_VWORD);
	static const struct {
		int op;
		insn_attr_t attr;
	} primary[] = {
		{ 0x00, M },
		{ 0x0f, INAT_MAKE_ESCAPE(1) },
		{ 0x50, F64 },
		{ 0x62, INAT_MAKE_PREFIX(INAT_PFX_EVEX) | M },
		{ 0x68, Iz | F64 },
		{ 0x69, Iz | M },
		{ 0x6a, Ib | F64 },
		{ 0x80, INAT_MAKE_GROUP(1) | Ib },
		{ 0x90, 0 },
		{ 0x9a, INAT_MAKE_IMM(INAT_IMM_PTR) },
		{ 0xa0, INAT_MOFFSET },
		{ 0xb8, Iv },
		{ 0xc2, Iw | F64 },
		{ 0xc4, INAT_MAKE_PREFIX(INAT_PFX_VEX3) | M },
		{ 0xc5, INAT_MAKE_PREFIX(INAT_PFX_VEX2) | M },
		{ 0xc8, Iw | INAT_SCNDIMM },
		{ 0xe8, Iz | F64 },
		{ 0xf6, INAT_MAKE_GROUP(6) },
		{ 0x66, INAT_MAKE_PREFIX(INAT_PFX_OPNDSZ) },
		{ 0x67, INAT_MAKE_PREFIX(INAT_PFX_ADDRSZ) },
		{ 0x4f, INAT_MAKE_PREFIX(INAT_PFX_REX) },
	};
	for (const auto &r : primary)
		EXPECT_EQ(inat_get_opcode_attribute((insn_byte_t)r.op), r.attr) << std::hex << r.op;

	static const struct {
		// pfx is the last-prefix id: 0 for none, 1 for 0x66, 2 for 0xf3 and 3 for 0xf2. A row
		// marked VAR has other entries under some of these ids: 0x0f 0xb8 has no ModRM by itself
		// but gains one with 0xf3, as POPCNT.
		int esc, op, pfx;
		insn_attr_t attr;
	} escape[] = {
		{ 1, 0x05, 0, 0 },
		{ 1, 0xa2, 0, 0 },
		{ 1, 0x10, 0, M | VAR | V },
		{ 1, 0x10, 1, M | V },
		{ 1, 0x10, 2, M | V },
		{ 1, 0x10, 3, M | V },
		{ 1, 0x58, 0, M | VAR | V },
		{ 1, 0x58, 3, M | V },
		{ 1, 0x77, 0, V },
		{ 1, 0x80, 0, Iz | F64 },
		{ 1, 0xb8, 0, VAR },
		{ 1, 0xb8, 2, M },
		{ 1, 0xc2, 0, Ib | M | VAR | V },
		{ 1, 0xc7, 0, INAT_MAKE_GROUP(22) },
		{ 2, 0x0c, 1, M | V | INAT_VEXONLY },
		{ 2, 0x11, 1, M | V | INAT_EVONLY },
		{ 2, 0xf0, 0, M | VAR },
		{ 2, 0xf0, 1, M },
		{ 2, 0xf2, 0, M | V | INAT_VEXONLY },
		{ 3, 0x18, 1, Ib | M | V | INAT_VEXONLY },
		{ 3, 0x0f, 2, 0 },	/* no 0xf3 table */
	};
	for (const auto &r : escape)
		EXPECT_EQ(inat_get_escape_attribute((insn_byte_t)r.op, r.pfx, INAT_MAKE_ESCAPE(r.esc)),
			  r.attr)
			<< r.esc << " " << std::hex << r.op << " " << r.pfx;

	/* Groups: the entry for ModRM bits 3-5 plus the group's own bits. */
	const insn_attr_t g5 = inat_get_opcode_attribute(0xc7);
	// ModRM 0xc0 selects reg 0 (MOV) and 0xf8 selects reg 7 (XBEGIN); both take the group's own
	// immediate.
	EXPECT_EQ(inat_get_group_attribute(0xc0, 0, g5), Iz | M);
	EXPECT_EQ(inat_get_group_attribute(0xf8, 0, g5), Iz | M);
	const insn_attr_t g6 = inat_get_opcode_attribute(0xf6);
	// Shifting by 3 puts reg in ModRM bits 3-5. Only entries 0 and 1, the TEST forms, carry an
	// immediate, so it has to come from the entry and not from the opcode.
	for (int reg = 0; reg < 8; reg++)
		EXPECT_EQ(inat_has_immediate(inat_get_group_attribute((insn_byte_t)(reg << 3), 0, g6)),
			  reg < 2)
			<< reg;
	const insn_attr_t g9 = inat_get_opcode_attribute(0xff);
	// Near call, near jump and push (2, 4 and 6) default to 64-bit operands; the far forms and
	// INC/DEC do not.
	for (int reg = 0; reg < 8; reg++)
		EXPECT_EQ(inat_is_force64(inat_get_group_attribute((insn_byte_t)(reg << 3), 0, g9)),
			  reg == 2 || reg == 4 || reg == 6)
			<< reg;
	/* Groups without a table keep only the group's own bits. */
	EXPECT_EQ(inat_get_group_attribute(0x28, 0, inat_get_opcode_attribute(0x80)), Ib | M);

	/* Last prefix ids and VEX map lookups. */
	EXPECT_EQ(inat_get_last_prefix_id(0x66), 1);
	EXPECT_EQ(inat_get_last_prefix_id(0xf3), 2);
	EXPECT_EQ(inat_get_last_prefix_id(0xf2), 3);
	// LOCK and segment prefixes never select an opcode variant, so they report the same id as no
	// prefix.
	EXPECT_EQ(inat_get_last_prefix_id(0xf0), 0);
	EXPECT_EQ(inat_get_last_prefix_id(0x2e), 0);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 0), M | VAR | V);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 1), M | V);
	// Map numbers without a table, and a prefix id above 3, have to yield 0 instead of indexing
	// past the tables.
	EXPECT_EQ(inat_get_avx_attribute(0x10, 0, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 4, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 32, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 4), 0u);
	// A grouped opcode returns its group number here; the ModRM byte is still needed to find the
	// final entry.
	EXPECT_EQ(inat_get_avx_attribute(0x73, 1, 1), INAT_MAKE_GROUP(16));
}

/* Every instruction the assembler encoded decodes completely to its length. */
TEST(InsnSamples, AssemblerLengths)
{
	static const struct {
		// The instructions lie back to back between code and code_end, and len holds one length
		// byte for each.
		const unsigned char *code, *code_end, *len, *len_end;
		bool x86_64;
	} sets[] = {
		{ insn_samples64, insn_samples64_end, insn_samples64_len, insn_samples64_len_end, true },
		{ insn_samples32, insn_samples32_end, insn_samples32_len, insn_samples32_len_end, false },
	};
	for (const auto &set : sets) {
		const unsigned char *p = set.code;
		int n = 0;
		for (const unsigned char *l = set.len; l < set.len_end; l++, n++) {
			struct insn insn;
			// The decoder gets all the remaining bytes, not the expected length, so it must find
			// the end of the instruction by itself.
			insn_init(&insn, p, (int)(set.code_end - p), set.x86_64);
			insn_get_length(&insn);
			// Used only to show the bytes of the instruction in a failure message.
			Bytes b(p, p + *l);
			EXPECT_TRUE(insn_complete(&insn)) << n << ": " << hex(b);
			EXPECT_EQ(insn.length, *l) << n << ": " << hex(b);
			// Stepping by the assembler's length, not the decoded one, keeps a single wrong decode
			// from shifting all later samples.
			p += *l;
		}
		// The lengths must add up to exactly the size of the code, or the two tables do not belong
		// together.
		EXPECT_EQ(p, set.code_end);
		// Keeps the test from passing on an empty or nearly empty length table, where the loop
		// would check next to nothing.
		EXPECT_GT(n, 30);
	}
}

} // namespace
