/*
 * Bounds directory and table arithmetic for both address-space widths, and
 * the effective address of a bound check's memory operand for every
 * addressing form (register, base+index*scale+disp, SIB without base or
 * index, RIP-relative, 32-bit absolute).
 */
#include <gtest/gtest.h>

#include <vector>

#include "host_prefix.h"
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/mpx.h>
#include "host_unprefix.h"

namespace {

TEST(MpxLayout, SizesAndCoverage)
{
	EXPECT_EQ(mpx::bd_size_bytes(true), 2UL << 30);
	EXPECT_EQ(mpx::bd_size_bytes(false), 4UL << 20);
	EXPECT_EQ(mpx::bt_size_bytes(true), 4UL << 20);
	EXPECT_EQ(mpx::bt_size_bytes(false), 16UL << 10);
	EXPECT_EQ(mpx::bd_entry_virt_space(true, 48), 1UL << 20);
	EXPECT_EQ(mpx::bd_entry_virt_space(true, 57), 1UL << 29);
	EXPECT_EQ(mpx::bd_entry_virt_space(false, 48), 4096UL);
	/* A table covers exactly what one directory entry covers: 8 bytes (4 in 32-bit) per entry. */
	EXPECT_EQ(mpx::bt_nr_entries(true) * 8, mpx::bd_entry_virt_space(true, 48));
	EXPECT_EQ(mpx::bt_nr_entries(false) * 4, mpx::bd_entry_virt_space(false, 48));
}

struct OffsetCase {
	bool is64;
	unsigned long addr;
	unsigned long bd_off;
	unsigned long bt_off;
};

TEST(MpxLayout, EntryOffsets)
{
	const OffsetCase cases[] = {
		{ true, 0, 0, 0 },
		{ true, 8, 0, 32 },
		{ true, 7, 0, 0 },
		{ true, (1UL << 20) - 8, 0, ((1UL << 17) - 1) * 32 },
		{ true, 1UL << 20, 8, 0 },
		{ true, (1UL << 20) + 0x1008, 8, (0x1008 >> 3) * 32 },
		/* The top of the user half: the directory spans both halves of 2^48. */
		{ true, 0x7fffffffffffUL, ((1UL << 27) - 1) * 8, ((1UL << 17) - 1) * 32 },
		{ true, 0xffffffffffffUL, ((1UL << 28) - 1) * 8, ((1UL << 17) - 1) * 32 },
		/* Bits above the virtual-address width do not select a directory entry. */
		{ true, 0xffff800000100000UL, ((1UL << 27) + 1) * 8, 0 },
		{ true, 0x0001000000100000UL, 8, 0 },
		{ false, 0, 0, 0 },
		{ false, 4, 0, 16 },
		{ false, 4095, 0, 1023 * 16 },
		{ false, 4096, 4, 0 },
		{ false, 0x12345678, 0x12345 * 4, (0x678 >> 2) * 16 },
		{ false, 0xfffffffcUL, 0xfffff * 4, 1023 * 16 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.is64 ? "64-bit " : "32-bit ") << std::hex << c.addr);
		EXPECT_EQ(mpx::bd_entry_offset(c.is64, 48, c.addr), c.bd_off);
		EXPECT_EQ(mpx::bt_entry_offset(c.is64, c.addr), c.bt_off);
	}
}

TEST(MpxLayout, DirectoryEntries)
{
	struct {
		bool is64;
		unsigned long entry;
		bool corrupt;
		unsigned long table;
	} cases[] = {
		{ true, 0, false, 0 },
		{ true, 0x7f0000400001UL, false, 0x7f0000400000UL },
		{ true, 0x7f0000400000UL, true, 0x7f0000400000UL },
		{ true, 0x7f0000400007UL, false, 0x7f0000400000UL },
		/* Flag bits alone name no table. */
		{ true, 0x6, false, 0 },
		{ false, 0x40001001UL, false, 0x40001000UL },
		{ false, 0x40001000UL, true, 0x40001000UL },
		{ false, 0x40001007UL, false, 0x40001004UL },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.entry);
		EXPECT_EQ(mpx::bd_entry_corrupt(c.is64, c.entry), c.corrupt);
		EXPECT_EQ(mpx::bd_entry_table(c.is64, c.entry), c.table);
	}
}

TEST(MpxLayout, TableBytesOfAnUnmappedRange)
{
	const unsigned long bt = 0x7f0000000000UL;
	/* 4 KiB unmapped in the middle of a 1 MiB region: 512 entries of 32 bytes. */
	auto r = mpx::bt_entries_of(true, bt, 0x40080000UL, 0x40081000UL);
	EXPECT_EQ(r.first, bt + (0x80000UL >> 3) * 32);
	EXPECT_EQ(r.last - r.first, 16UL << 10);
	/* The whole covered region is the whole table. */
	r = mpx::bt_entries_of(true, bt, 0x40000000UL, 0x40100000UL);
	EXPECT_EQ(r.first, bt);
	EXPECT_EQ(r.last, bt + mpx::bt_size_bytes(true));
	/* 32-bit: one page of address space is a whole 16 KiB table. */
	r = mpx::bt_entries_of(false, 0x1000000, 0x8000000, 0x8001000);
	EXPECT_EQ(r.first, 0x1000000UL);
	EXPECT_EQ(r.last, 0x1000000UL + mpx::bt_size_bytes(false));
}

struct pt_regs sample_regs()
{
	struct pt_regs r = {};
	r.ax = 0x1000;
	r.cx = 0x2000;
	r.dx = 0x3000;
	r.bx = 0x40;
	r.sp = 0x7ffc0000;
	r.bp = 0x7ffd0000;
	r.si = 0x5000;
	r.di = 0x6000;
	r.r8 = 0x80000;
	r.r9 = 0x90000;
	r.r12 = 0xc00;
	r.r13 = 0xd0000;
	r.ip = 0x401000;
	return r;
}

unsigned long addr_ref(const std::vector<unsigned char> &bytes, bool x86_64)
{
	struct pt_regs regs = sample_regs();
	struct insn insn;

	insn_init(&insn, bytes.data(), (int)bytes.size(), x86_64);
	insn_get_length(&insn);
	EXPECT_EQ(insn.length, bytes.size());
	return (unsigned long)mpx_get_addr_ref(&insn, &regs);
}

TEST(MpxOperand, AddressingForms)
{
	struct {
		const char *what;
		std::vector<unsigned char> bytes;
		bool x86_64;
		unsigned long want;
	} cases[] = {
		{ "bndcl (%rax),%bnd0", { 0xf3, 0x0f, 0x1a, 0x00 }, true, 0x1000 },
		{ "bndcu %rcx,%bnd1 (register operand)", { 0xf2, 0x0f, 0x1a, 0xc9 }, true, 0x2000 },
		{ "bndcl 0x10(%rax,%rbx,4),%bnd0", { 0xf3, 0x0f, 0x1a, 0x44, 0x98, 0x10 }, true, 0x1000 + 0x40 * 4 + 0x10 },
		{ "bndcl -8(%rbp),%bnd0", { 0xf3, 0x0f, 0x1a, 0x45, 0xf8 }, true, 0x7ffd0000 - 8 },
		{ "bndcl (%r9),%bnd0 (REX.B)", { 0xf3, 0x41, 0x0f, 0x1a, 0x01 }, true, 0x90000 },
		{ "bndcl (%rsp),%bnd0 (SIB, no index)", { 0xf3, 0x0f, 0x1a, 0x04, 0x24 }, true, 0x7ffc0000 },
		{ "bndcl (%rax,%r12,2),%bnd0 (REX.X index 100b)", { 0xf3, 0x42, 0x0f, 0x1a, 0x04, 0x60 }, true,
		  0x1000 + 0xc00 * 2 },
		{ "bndcl 0x100(,%rbx,8),%bnd0 (SIB, no base)", { 0xf3, 0x0f, 0x1a, 0x04, 0xdd, 0x00, 0x01, 0x00, 0x00 },
		  true, 0x40 * 8 + 0x100 },
		{ "bndcl 0x10(%r13,%rbx,8) (SIB base 101b with REX.B, mod 1)", { 0xf3, 0x41, 0x0f, 0x1a, 0x44, 0xdd, 0x10 },
		  true, 0xd0000 + 0x40 * 8 + 0x10 },
		{ "bndcl 0x20(%rip),%bnd0", { 0xf3, 0x0f, 0x1a, 0x05, 0x20, 0x00, 0x00, 0x00 }, true, 0x401000 + 8 + 0x20 },
		{ "bndcl 0x20,%bnd0 (32-bit absolute)", { 0xf3, 0x0f, 0x1a, 0x05, 0x20, 0x00, 0x00, 0x00 }, false, 0x20 },
		{ "bndcn (%esi),%bnd2 (32-bit)", { 0xf2, 0x0f, 0x1b, 0x16 }, false, 0x5000 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(addr_ref(c.bytes, c.x86_64), c.want);
	}
}

} // namespace
