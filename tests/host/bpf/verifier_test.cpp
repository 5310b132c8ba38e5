/*
 * The verifier: a table of programs accepted or refused with the error and
 * the log line each must give; the log's limits; map references; the
 * rewriting of accepted programs (dead code, context words, helper calls,
 * 32-bit divisions); the instruction patcher's jump adjustment; and
 * accepted programs run in the interpreter.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/bpf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include "host_unprefix.h"
#include "common/manual_work_host.h"

extern "C" {
// The answer capable() gives in the test environment. The table tests set it for each case before
// check() runs, and SetUp puts it back to true, so an unprivileged case does not carry over into
// the next test.
extern bool bpf_test_capable;
extern const struct bpf_verifier_ops bpf_test_ops;
// fd indexes the fake file table directly, with no range check, so it must stay below the table's
// 80 entries. A null map leaves an open descriptor that __bpf_map_get answers with -EINVAL.
void bpf_test_install_fd(unsigned int fd, struct bpf_map *map);
void bpf_test_clear_fds(void);
void *bpf_test_call_base(void);
}

namespace {

using Insns = std::vector<struct bpf_insn>;

// Builds an instruction from its raw fields, so a test can also state encodings with a register
// number such as 11, an unknown operation or a reserved field in use.
constexpr struct bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	return bpf_insn_make(code, dst, src, off, imm);
}

/* The two slots of a 64-bit immediate load naming map descriptor fd. */
void ld_map_fd(Insns &p, u8 dst, int fd)
{
	// BPF_PSEUDO_MAP_FD in the source register marks the immediate as a descriptor to be resolved,
	// not as a plain constant.
	p.push_back(I(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, fd));
	// The second slot carries the upper half of the immediate. It counts as an instruction of its
	// own, so jump offsets and the positions in expected log lines must allow two slots for each
	// map load.
	p.push_back(I(0, 0, 0, 0, 0));
}

/* A map whose elements are value_size-byte slots of a buffer. */
struct FakeMap {
	// Must stay the first member: the map operations receive a pointer to it and cast that back to
	// the FakeMap around it.
	struct bpf_map map {};
	// Room for value_size * max_entries bytes; nothing checks this. The largest map here is the
	// hash one, with 16 entries of 8 bytes, which takes 128.
	u8 values[256] = {};

	// Reads the first four bytes of the key as an index, whatever key_size says, so the map
	// declared as a hash map behaves like an array too. An index at or past max_entries gives
	// null, which is what a program's null test is for.
	static void *lookup(struct bpf_map *m, void *key)
	{
		auto *self = reinterpret_cast<FakeMap *>(m);
		u32 k = *static_cast<u32 *>(key);

		// Widening k first makes the multiplication 64 bits wide. With 16-byte values, key 1 gives
		// &values[16] and key 4 of a four-entry map gives null.
		return k < m->max_entries ? &self->values[(size_t)k * m->value_size] : nullptr;
	}
	// Shares the lookup to find the slot, so it refuses exactly the keys that lookup refuses. The
	// flags argument is ignored, and exactly value_size bytes are copied.
	static int update(struct bpf_map *m, void *key, void *value, u64)
	{
		void *slot = lookup(m, key);

		if (!slot)
			return -E2BIG;
		memcpy(slot, value, m->value_size);
		return 0;
	}

	FakeMap(u32 key_size, u32 value_size, u32 max_entries, enum bpf_map_type type = BPF_MAP_TYPE_ARRAY)
	{
		// Static because the map keeps only a pointer to the table, which has to outlive the
		// constructor; all FakeMaps share it.
		static const struct bpf_map_ops ops = { .map_lookup_elem = lookup, .map_update_elem = update };

		map.ops = &ops;
		map.map_type = type;
		map.key_size = key_size;
		map.value_size = value_size;
		map.max_entries = max_entries;
		// The map starts with one reference, its own. A test reads refs() against this base: 2
		// means one program holds the map, 1 means none does.
		atomic_set(&map.refcnt, 1);
	}
	int refs() const { return atomic_read(&map.refcnt); }
};

// What one verifier run gave back. prog is borrowed: the fixture's list also holds it and frees it
// in TearDown, so a test must not free it.
struct Result {
	int err;
	std::string log;
	struct bpf_prog *prog;
};

// Gives each test three maps behind fixed descriptors and a check() that builds a program, runs
// bpf_check on it and keeps the program until TearDown. The maps are members, so they outlive
// every program checked in the test.
class Verifier : public ::testing::Test {
protected:
	// Four-byte keys and four 16-byte values. The table's bounds follow from this: an 8-byte read
	// at offset 8 ends exactly at the value's end, while one at offset 16 or -8 lies outside it.
	FakeMap array{ 4, 16, 4 };
	// The 8-byte key matters here: a key that fills only four bytes of the stack is too short for
	// this map, though it would do for the array.
	FakeMap hash{ 8, 8, 16, BPF_MAP_TYPE_HASH };
	FakeMap progs{ 4, 4, 4, BPF_MAP_TYPE_PROG_ARRAY };
	// Each program that check() has run, accepted or refused, as bpf_check left it.
	std::vector<struct bpf_prog *> loaded;

	// These numbers show up in expected log lines ("fd 5 is not pointing to valid bpf_map"), so
	// changing one means changing the text as well.
	static constexpr int ARRAY_FD = 3, HASH_FD = 4, OTHER_FD = 5, PROGS_FD = 6;

	void SetUp() override
	{
		// The log buffer is ordinary memory of the test, but bpf_check takes its address as a user
		// pointer. KERNEL_DS widens the address limit so that such a pointer is accepted; TearDown
		// sets USER_DS again.
		set_fs(KERNEL_DS);
		bpf_test_capable = true;
		// Has to come before the installs. It also drops descriptors an earlier test added, such
		// as 10 to 74 from MapReferences, whose maps no longer exist.
		bpf_test_clear_fds();
		bpf_test_install_fd(ARRAY_FD, &array.map);
		bpf_test_install_fd(HASH_FD, &hash.map);
		bpf_test_install_fd(OTHER_FD, nullptr);
		bpf_test_install_fd(PROGS_FD, &progs.map);
	}
	void TearDown() override
	{
		for (auto *p : loaded) {
			// used_maps is reached through the program's aux, so it is freed while the program is
			// still there.
			kfree(p->aux->used_maps);
			__bpf_prog_free(p);
		}
		host_run_work();
		set_fs(USER_DS);
	}

	/* Runs the verifier on insns with a log of log_size bytes (0: no log). */
	Result check(const Insns &insns, u32 log_size = 1 << 16, enum bpf_prog_type type = BPF_PROG_TYPE_SOCKET_FILTER)
	{
		struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size((unsigned int)insns.size()), 0);
		// The filler byte lets a test tell an untouched log from a written one; LogAndSizeLimits
		// compares against it. With logging off the vector still gets one byte, so it is never
		// empty.
		std::vector<char> log(log_size ? log_size : 1, '\x7f');
		union bpf_attr attr {};

		EXPECT_NE(prog, nullptr);
		prog->len = (u32)insns.size();
		// An empty vector may return a null data pointer, which memcpy must not be given even for
		// zero bytes.
		if (!insns.empty())
			memcpy(prog->insnsi, insns.data(), insns.size() * sizeof(insns[0]));
		prog->type = type;
		// Supplies the helper prototypes, the context access rules and the context rewrite that
		// bpf_check asks for, so it must be set before the call.
		prog->aux->ops = &bpf_test_ops;
		// Level, size and buffer are set together or all stay zero, because bpf_check refuses a
		// partial combination with -EINVAL.
		if (log_size) {
			attr.log_level = 1;
			attr.log_size = log_size;
			attr.log_buf = (unsigned long)log.data();
		}
		// The program goes in by address because rewriting can make it longer and so move it. Only
		// the pointer as it stands after the call may be stored or returned.
		int err = bpf_check(&prog, &attr);
		loaded.push_back(prog);
		// strnlen stops at the terminating zero, or at log_size when the verifier wrote nothing.
		// In the second case the text is the filler itself: four 0x7f characters for a log of size
		// 4.
		std::string text = log_size ? std::string(log.data(), strnlen(log.data(), log_size)) : "";
		return { err, text, prog };
	}
};

// One row of a table test: the program, the error bpf_check must return and a piece of text
// searched for in the log.
struct Case {
	const char *name;
	Insns insns;
	int err;
	const char *log; /* a line the log must hold */
	// Becomes bpf_test_capable for this row. Rows about leaked or corrupted pointers pass false,
	// since the same program may be accepted for a privileged caller, as the two "pointer
	// returned" rows show.
	bool privileged = true;
};

/* Programs that read a map element: key 0 on the stack, the lookup, then body. */
Insns with_lookup(int fd, const Insns &body, bool null_test = true)
{
	// R1 does not survive the lookup call, so the context is kept in R6, where the bodies read it.
	// The key lies at r10 - 4 and is written before the call, because the verifier refuses an
	// unwritten key.
	Insns p = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0),
		BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4),
	};
	// Takes slots 4 and 5, which puts the call at 6, the null test at 7 and the body at 8.
	// Expected log lines and the checks on rewritten instructions depend on these positions.
	ld_map_fd(p, BPF_REG_1, fd);
	p.push_back(I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem));
	// The offset equals the body's length, so a null result lands on the closing R0 = 0. With a
	// body of one instruction the jump at 7 goes to 7 + 1 + 1 = 9.
	if (null_test)
		p.push_back(BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, (s16)body.size()));
	// Jumps inside a body count on the two closing instructions. In a body of four, the jump at
	// index 1 with offset 2 reaches index 4, the R0 = 0 just behind the body.
	p.insert(p.end(), body.begin(), body.end());
	p.push_back(BPF_MOV64_IMM(BPF_REG_0, 0));
	p.push_back(BPF_EXIT_INSN());
	return p;
}

/*
 * A map value read at r2 = 0 - r1 with r1 in [0, 1], on the side of "r2 > 0":
 * when r1 is 1, r2 is all ones, one byte before the value.
 */
Insns sub_below_zero(int fd, bool alu32)
{
	// Both "r1 > 1" at body index 1 with offset 6 and the plain jump at index 5 with offset 2 land
	// on index 8, just past the body, so only the taken side of "r2 > 0" adds and reads. With r1 =
	// 1 the 64-bit subtraction gives -1; the 32-bit one clears the upper half and gives
	// 4294967295, far past the value. With r1 = 0 the read is skipped.
	return with_lookup(fd, {
		BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0),
		BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 1, 6),
		BPF_MOV64_IMM(BPF_REG_2, 0),
		alu32 ? BPF_ALU32_REG(BPF_SUB, BPF_REG_2, BPF_REG_1) : BPF_ALU64_REG(BPF_SUB, BPF_REG_2, BPF_REG_1),
		BPF_JMP_IMM(BPF_JGT, BPF_REG_2, 0, 1),
		I(BPF_JMP | BPF_JA, 0, 0, 2, 0),
		BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_2),
		BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 0),
	});
}

const struct bpf_insn EXIT = BPF_EXIT_INSN();
// Nearly every program sets R0 before it exits, because exit reads R0 and is refused while that
// register has no value.
const struct bpf_insn RET0 = BPF_MOV64_IMM(BPF_REG_0, 0);

// Each row is checked as a program of its own. Matching the log text as well as the error matters
// because many rows share -EACCES or -EINVAL and could otherwise pass for the wrong reason.
TEST_F(Verifier, TableOfProgramShapes)
{
	// Numbers behind some rows: the loop's jump at 1 with offset -2 goes to 1 + 1 - 2 = 0. A word
	// stored at -8 covers -8 to -5, so an 8-byte read first misses byte 4 of the slot, hence
	// "-8+4". The large helper size is 0x7fffffff + 0x7fffffff + 18 = 0x100000010, whose low half
	// is 16, the size of the buffer. With an offset of at most 16, a one-byte read can touch byte
	// 16 of a 16-byte value, one past its end.
	const std::vector<Case> cases = {
		{ "exit alone reads an uninitialised R0", { EXIT }, -EACCES, "R0 !read_ok" },
		{ "smallest program", { RET0, EXIT }, 0, "processed 2 insns" },
		{ "uninitialised register", { BPF_MOV64_REG(BPF_REG_0, BPF_REG_3), EXIT }, -EACCES, "R3 !read_ok" },
		{ "register 11", { I(BPF_ALU64 | BPF_MOV | BPF_K, 11, 0, 0, 0), RET0, EXIT }, -EINVAL,
		  "R11 is invalid" },
		{ "frame pointer written", { BPF_MOV64_IMM(BPF_REG_10, 0), RET0, EXIT }, -EACCES,
		  "frame pointer is read only" },
		{ "last instruction falls off the end", { RET0 }, -EINVAL, "jump out of range from insn 0 to 1" },
		{ "jump to itself", { RET0, I(BPF_JMP | BPF_JA, 0, 0, -1, 0), EXIT }, -EINVAL,
		  "back-edge from insn 1 to 1" },
		{ "loop", { RET0, BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, -2), EXIT }, -EINVAL, "back-edge from insn 1 to 0" },
		{ "code after exit", { RET0, EXIT, RET0, EXIT }, -EINVAL, "unreachable insn 2" },
		{ "jump of 0 to the next instruction", { RET0, BPF_JMP_IMM(BPF_JEQ, BPF_REG_1, 0, 0), EXIT }, 0,
		  "processed" },
		{ "ja with a register source", { RET0, I(BPF_JMP | BPF_JA | BPF_X, 0, 0, 0, 0), EXIT }, -EINVAL, "" },
		{ "stack store and load", { BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 7), BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_10, -4), EXIT },
		  0, "processed" },
		{ "misaligned stack store", { BPF_ST_MEM(BPF_W, BPF_REG_10, -2, 7), RET0, EXIT }, -EACCES,
		  "misaligned access off -2 size 4" },
		{ "lowest stack slot", { BPF_ST_MEM(BPF_DW, BPF_REG_10, -512, 1), RET0, EXIT }, 0, "processed" },
		{ "below the stack", { BPF_ST_MEM(BPF_DW, BPF_REG_10, -520, 1), RET0, EXIT }, -EACCES,
		  "invalid stack off=-520 size=8" },
		{ "above the stack", { BPF_ST_MEM(BPF_W, BPF_REG_10, 0, 1), RET0, EXIT }, -EACCES,
		  "invalid stack off=0 size=4" },
		{ "half-written stack slot read whole",
		  { BPF_ST_MEM(BPF_W, BPF_REG_10, -8, 1), BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, -8), EXIT }, -EACCES,
		  "invalid read from stack off -8+4 size 8" },
		{ "spilled pointer restored",
		  { BPF_STX_MEM(BPF_DW, BPF_REG_10, BPF_REG_1, -8), BPF_LDX_MEM(BPF_DW, BPF_REG_6, BPF_REG_10, -8),
		    BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_6, 0), EXIT },
		  0, "processed" },
		{ "spilled pointer partly overwritten, unprivileged",
		  { BPF_STX_MEM(BPF_DW, BPF_REG_10, BPF_REG_1, -8), BPF_ST_MEM(BPF_B, BPF_REG_10, -8, 0), RET0, EXIT },
		  -EACCES, "attempt to corrupt spilled pointer on stack", false },
		{ "spilled pointer partly overwritten, then read as data",
		  { BPF_STX_MEM(BPF_DW, BPF_REG_10, BPF_REG_1, -8), BPF_ST_MEM(BPF_B, BPF_REG_10, -7, 0),
		    BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, -8), BPF_LDX_MEM(BPF_B, BPF_REG_2, BPF_REG_10, -1), EXIT },
		  0, "processed" },
		{ "atomic add to a spilled pointer, unprivileged",
		  { BPF_STX_MEM(BPF_DW, BPF_REG_10, BPF_REG_1, -8), BPF_MOV64_IMM(BPF_REG_2, 0),
		    I(BPF_STX | BPF_XADD | BPF_DW, BPF_REG_10, BPF_REG_2, -8, 0),
		    BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, -8), EXIT },
		  -EACCES, "attempt to corrupt spilled pointer on stack", false },
		{ "atomic add to a stack word, unprivileged",
		  { BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, 5), BPF_MOV64_IMM(BPF_REG_2, 1),
		    I(BPF_STX | BPF_XADD | BPF_DW, BPF_REG_10, BPF_REG_2, -8, 0),
		    BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, -8), EXIT },
		  0, "processed", false },
		{ "stack pointer arithmetic out of bounds",
		  { BPF_MOV64_REG(BPF_REG_2, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -8),
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 8), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 1), RET0, EXIT },
		  -EACCES, "3: (07) r2 += 1\nR2 out-of-bounds pointer arithmetic" },
		{ "stack pointer plus a large constant",
		  { BPF_MOV64_IMM(BPF_REG_3, 600), BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -8), BPF_ALU64_REG(BPF_ADD, BPF_REG_2, BPF_REG_3), RET0, EXIT },
		  -EACCES, "R3 value too big in R2 pointer arithmetic" },
		{ "pointer arithmetic, unprivileged",
		  { BPF_MOV64_REG(BPF_REG_2, BPF_REG_1), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 4), RET0, EXIT }, -EACCES,
		  "R2 pointer arithmetic prohibited", false },
		{ "32-bit copy of a pointer, unprivileged", { BPF_MOV32_REG(BPF_REG_2, BPF_REG_1), RET0, EXIT }, -EACCES,
		  "R1 partial copy of pointer", false },
		{ "pointer returned, unprivileged", { BPF_MOV64_REG(BPF_REG_0, BPF_REG_10), EXIT }, -EACCES,
		  "R0 leaks addr as return value", false },
		{ "pointer returned, privileged", { BPF_MOV64_REG(BPF_REG_0, BPF_REG_10), EXIT }, 0, "processed" },
		{ "pointer compared, unprivileged", { RET0, BPF_JMP_IMM(BPF_JEQ, BPF_REG_1, 0, 0), EXIT }, -EACCES,
		  "R1 pointer comparison prohibited", false },
		{ "pointer stored in a map, unprivileged",
		  with_lookup(ARRAY_FD, { BPF_STX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, 0) }), -EACCES,
		  "R10 leaks addr into map", false },
		{ "division by an immediate zero", { RET0, BPF_ALU64_IMM(BPF_DIV, BPF_REG_0, 0), EXIT }, -EINVAL,
		  "div by zero" },
		{ "modulo by an immediate zero", { RET0, BPF_ALU32_IMM(BPF_MOD, BPF_REG_0, 0), EXIT }, -EINVAL,
		  "div by zero" },
		{ "division by a register that may be zero",
		  { RET0, BPF_MOV64_IMM(BPF_REG_1, 0), BPF_ALU64_REG(BPF_DIV, BPF_REG_0, BPF_REG_1), EXIT }, 0,
		  "processed" },
		{ "32-bit shift by 32", { RET0, BPF_ALU32_IMM(BPF_LSH, BPF_REG_0, 32), EXIT }, -EINVAL, "invalid shift 32" },
		{ "64-bit shift by 32", { RET0, BPF_ALU64_IMM(BPF_LSH, BPF_REG_0, 32), EXIT }, 0, "processed" },
		{ "32-bit arithmetic shift", { RET0, I(BPF_ALU | BPF_ARSH | BPF_K, 0, 0, 0, 1), EXIT }, -EINVAL,
		  "BPF_ARSH not supported for 32 bit ALU" },
		{ "byte swap in the 64-bit class", { RET0, I(BPF_ALU64 | BPF_END, 0, 0, 0, 16), EXIT }, -EINVAL,
		  "BPF_END uses reserved fields" },
		{ "unknown arithmetic operation", { RET0, I(BPF_ALU64 | 0xe0, 0, 0, 0, 1), EXIT }, -EINVAL,
		  "invalid BPF_ALU opcode e0" },
		{ "unknown jump operation", { RET0, I(BPF_JMP | 0xa0, 0, 0, 0, 0), EXIT }, -EINVAL,
		  "invalid BPF_JMP opcode a0" },
		{ "helper number 42", { I(BPF_JMP | BPF_CALL, 0, 0, 0, 42), RET0, EXIT }, -EINVAL, "invalid func 42" },
		{ "helper the type does not offer", { I(BPF_JMP | BPF_CALL, 0, 0, 0, 5), RET0, EXIT }, -EINVAL,
		  "unknown func 5" },
		{ "call with the source bit", { I(BPF_JMP | BPF_CALL | BPF_X, 0, 0, 0, 1), RET0, EXIT }, -EINVAL,
		  "BPF_CALL uses reserved fields" },
		{ "lookup with a scalar for the map",
		  { BPF_MOV64_REG(BPF_REG_2, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -8), BPF_MOV64_IMM(BPF_REG_1, 0),
		    I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem), RET0, EXIT },
		  -EACCES, "R1 type=imm expected=map_ptr" },
		{ "lookup with an unwritten key", [] {
			 // The hash map's key is 8 bytes, so the helper would read -8 to -1. Nothing was
			 // stored there, and the refusal names the first byte, +0.
			 Insns p = { BPF_MOV64_REG(BPF_REG_2, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -8) };
			 ld_map_fd(p, BPF_REG_1, HASH_FD);
			 p.insert(p.end(), { I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem), RET0, EXIT });
			 return p;
		 }(), -EACCES, "invalid indirect read from stack off -8+0 size 8" },
		{ "lookup key too close to the frame", [] {
			 // Four bytes are written at -4, enough for the array's key. The hash map's 8-byte key
			 // would run from -4 to 4 bytes above the frame pointer, so it is the range that is
			 // refused.
			 Insns p = { BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0), BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
				     BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4) };
			 ld_map_fd(p, BPF_REG_1, HASH_FD);
			 p.insert(p.end(), { I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem), RET0, EXIT });
			 return p;
		 }(), -EACCES, "invalid stack type R2 off=-4 access_size=8" },
		{ "lookup result read after its null test", with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 8) }),
		  0, "processed" },
		{ "lookup result read without a null test",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 0) }, false), -EACCES,
		  "R0 invalid mem access 'map_value_or_null'" },
		{ "map value read past its end", with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 16) }),
		  -EACCES, "invalid access to map value, value_size=16 off=16 size=8" },
		{ "map value read before its start", with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, -8) }),
		  -EACCES, "invalid access to map value, value_size=16 off=-8 size=8" },
		{ "map value at an unbounded offset",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1),
					  BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  -EACCES, "R0 min value is negative" },
		{ "map value at a bounded offset",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 15, 2),
					  BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1), BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  0, "processed" },
		{ "map value one past a bounded offset",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 16, 2),
					  BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1), BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  -EACCES, "invalid access to map value, value_size=16 off=16 size=1" },
		{ "map value at an offset masked by a 32-bit and",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_ALU32_IMM(BPF_AND, BPF_REG_1, 15),
					  BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1), BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  0, "processed" },
		/* [0, 15] >> [0, 3] is still up to 15: an 8-byte read there passes the 16-byte value. */
		{ "map value at an offset shifted right by a bounded register",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 15, 5),
					  BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_6, 4), BPF_JMP_IMM(BPF_JGT, BPF_REG_3, 3, 3),
					  BPF_ALU64_REG(BPF_RSH, BPF_REG_1, BPF_REG_3), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1),
					  BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 0) }),
		  -EACCES, "invalid access to map value, value_size=16 off=15 size=8" },
		{ "map value at an offset shifted right by a bounded register, in range",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 15, 5),
					  BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_6, 4), BPF_JMP_IMM(BPF_JGT, BPF_REG_3, 3, 3),
					  BPF_ALU64_REG(BPF_RSH, BPF_REG_1, BPF_REG_3), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1),
					  BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  0, "processed" },
		/*
		 * 0 - [0, 1] may be -1: the upper bound 0 is no unsigned bound, and
		 * the taken side of "> 0" must not end up in [1, 0].
		 */
		{ "map value at an offset that a sub took below zero", sub_below_zero(ARRAY_FD, false), -EACCES,
		  "R0 min value is negative" },
		{ "map value at an offset that a 32-bit sub took below zero", sub_below_zero(ARRAY_FD, true), -EACCES,
		  "R0 min value is negative" },
		/* -[0, 15] and the byte swap of [0, 1] lie outside [0, 15]. */
		{ "map value at a negated bounded offset",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 15, 3),
					  I(BPF_ALU64 | BPF_NEG, BPF_REG_1, 0, 0, 0), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1),
					  BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  -EACCES, "R0 min value is negative" },
		{ "map value at a byte-swapped bounded offset",
		  with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_6, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 1, 3),
					  I(BPF_ALU | BPF_END | BPF_TO_BE, BPF_REG_1, 0, 0, 16),
					  BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1), BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, 0) }),
		  -EACCES, "R0 min value is negative" },
		/* r0 - 0 is the value's address as plain data, not an offset of 0. */
		{ "map value at an offset that was a map value pointer",
		  with_lookup(ARRAY_FD, { BPF_MOV64_REG(BPF_REG_7, BPF_REG_0), BPF_ALU64_IMM(BPF_SUB, BPF_REG_0, 0),
					  BPF_ALU64_REG(BPF_ADD, BPF_REG_7, BPF_REG_0), BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_7, 0) }),
		  -EACCES, "R7 min value is negative" },
		{ "descriptor that is not a map", [] {
			 // This descriptor is open but has the other file operations, so the map lookup
			 // answers -EINVAL. The next row's descriptor 40 lies inside the table with nothing
			 // installed, which gives -EBADF instead.
			 Insns p;
			 ld_map_fd(p, BPF_REG_1, OTHER_FD);
			 p.insert(p.end(), { RET0, EXIT });
			 return p;
		 }(), -EINVAL, "fd 5 is not pointing to valid bpf_map" },
		{ "descriptor that is not open", [] {
			 Insns p;
			 ld_map_fd(p, BPF_REG_1, 40);
			 p.insert(p.end(), { RET0, EXIT });
			 return p;
		 }(), -EBADF, "fd 40 is not pointing to valid bpf_map" },
		{ "64-bit immediate as the last instruction", { RET0, I(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 1) }, -EINVAL,
		  "invalid bpf_ld_imm64 insn" },
		{ "64-bit immediate with an unknown source", { I(BPF_LD | BPF_IMM | BPF_DW, 0, 2, 0, 1), I(0, 0, 0, 0, 0), EXIT },
		  -EINVAL, "unrecognized bpf_ld_imm64 insn" },
		{ "map passed to a helper of another kind", [] {
			 // The key is valid for this map, which has 4-byte keys, so the map's type is the only
			 // thing left to refuse. In the expected text 3 is the program-array type and 1 the
			 // lookup helper.
			 Insns p = { BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0), BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
				     BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4) };
			 ld_map_fd(p, BPF_REG_1, PROGS_FD);
			 p.insert(p.end(), { I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem), RET0, EXIT });
			 return p;
		 }(), -EINVAL, "cannot pass map_type 3 into func 1" },
		{ "raw stack buffer filled by a helper, then read",
		  { BPF_MOV64_REG(BPF_REG_1, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, -16), BPF_MOV64_IMM(BPF_REG_2, 16),
		    BPF_MOV64_IMM(BPF_REG_3, 0), I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_probe_read),
		    BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, -16), EXIT },
		  0, "processed" },
		{ "raw stack buffer reaching past the frame",
		  { BPF_MOV64_REG(BPF_REG_1, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, -16), BPF_MOV64_IMM(BPF_REG_2, 17),
		    BPF_MOV64_IMM(BPF_REG_3, 0), I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_probe_read), RET0, EXIT },
		  -EACCES, "invalid stack type R1 off=-16 access_size=17" },
		{ "helper size whose low 32 bits would fit the buffer",
		  { BPF_MOV64_IMM(BPF_REG_2, 0x7fffffff), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 0x7fffffff),
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 18), BPF_MOV64_REG(BPF_REG_1, BPF_REG_10),
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, -16), BPF_MOV64_IMM(BPF_REG_3, 0),
		    I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_probe_read), RET0, EXIT },
		  -EACCES, "invalid stack type R1 off=-16" },
		{ "helper size given in a register of unknown value",
		  { BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 0), BPF_MOV64_REG(BPF_REG_1, BPF_REG_10),
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, -16), BPF_MOV64_IMM(BPF_REG_3, 0),
		    I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_probe_read), RET0, EXIT },
		  -EACCES, "R2 type=inv expected=imm" },
		{ "null buffers of size zero",
		  { BPF_MOV64_IMM(BPF_REG_1, 0), BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_IMM(BPF_REG_3, 0),
		    BPF_MOV64_IMM(BPF_REG_4, 0), BPF_MOV64_IMM(BPF_REG_5, 0), I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_csum_diff),
		    EXIT },
		  0, "processed" },
		{ "scratch registers unreadable after a call",
		  { BPF_MOV64_IMM(BPF_REG_1, 0), BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_IMM(BPF_REG_3, 0),
		    BPF_MOV64_IMM(BPF_REG_4, 0), BPF_MOV64_IMM(BPF_REG_5, 0), I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_csum_diff),
		    BPF_MOV64_REG(BPF_REG_0, BPF_REG_1), EXIT },
		  -EACCES, "R1 !read_ok" },
		{ "context word read", { BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0), EXIT }, 0, "processed" },
		{ "context read past its end", { BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 84), EXIT }, -EACCES,
		  "invalid bpf_context access off=84 size=4" },
		{ "context written with an immediate", { BPF_ST_MEM(BPF_W, BPF_REG_1, 48, 1), RET0, EXIT }, -EACCES,
		  "BPF_ST stores into R1 context is not allowed" },
		{ "context written", { BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 48), RET0, EXIT },
		  0, "processed" },
		{ "pointer written into the context, unprivileged",
		  { BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_1, 48), RET0, EXIT }, -EACCES, "R1 leaks addr into ctx", false },
		{ "atomic add to the context",
		  { BPF_MOV64_IMM(BPF_REG_2, 1), I(BPF_STX | BPF_XADD | BPF_W, BPF_REG_1, BPF_REG_2, 48, 0), RET0, EXIT },
		  -EACCES, "BPF_XADD stores into R1 context is not allowed" },
		{ "atomic add of one byte",
		  { BPF_MOV64_IMM(BPF_REG_2, 1), I(BPF_STX | BPF_XADD | BPF_B, BPF_REG_10, BPF_REG_2, -8, 0), RET0, EXIT },
		  -EINVAL, "BPF_XADD uses reserved fields" },
		{ "packet load", { BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 12), EXIT }, 0,
		  "processed" },
		{ "packet load without the buffer in R6", { I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 12), EXIT }, -EACCES,
		  "R6 !read_ok" },
		{ "packet load clobbers the scratch registers",
		  { BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 12),
		    BPF_MOV64_REG(BPF_REG_0, BPF_REG_1), EXIT },
		  -EACCES, "R1 !read_ok" },
		{ "a constant compared with itself leaves the other way unseen",
		  { BPF_MOV64_IMM(BPF_REG_0, 5), BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 5, 1), BPF_MOV64_REG(BPF_REG_0, BPF_REG_9), EXIT },
		  0, "processed 3 insns" },
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Set anew for each row, so the order of privileged and unprivileged rows does not matter.
		bpf_test_capable = c.privileged;
		Result r = check(c.insns);
		EXPECT_EQ(r.err, c.err) << r.log;
		EXPECT_NE(r.log.find(c.log), std::string::npos) << "log: " << r.log;
	}
}

/*
 * A path that meets a state kept at a pruning point is let go only when the
 * kept state was no better constrained: each program below has a first path
 * that is safe and a second one, joining it at a jump target, that is not.
 */
TEST_F(Verifier, PruningKeepsWhatTheFirstPathProved)
{
	// Appends five slots: two to form the key pointer, two for the map load and the call. Jump
	// offsets over a lookup rely on that count. The key must already be on the stack at key_off,
	// and the result arrives in R0.
	auto lookup = [](Insns &p, int key_off) {
		p.insert(p.end(), { BPF_MOV64_REG(BPF_REG_2, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, key_off) });
		ld_map_fd(p, BPF_REG_1, ARRAY_FD);
		p.push_back(I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem));
	};
	/* Two lookups; R9 an unknown word of the context. */
	auto two_lookups = [&](const Insns &between) {
		// R9 is loaded first, while R1 still holds the context. The keys differ on purpose: key 9
		// is past the array's four entries and would give null, while key 0 gives an element. A
		// null test on the second result therefore proves nothing about the first.
		Insns p = { BPF_LDX_MEM(BPF_W, BPF_REG_9, BPF_REG_1, 0), BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 9),
			    BPF_ST_MEM(BPF_W, BPF_REG_10, -8, 0) };
		lookup(p, -4);
		// These instructions run with the first lookup's result in R0, the last chance to save it
		// before the second call replaces it.
		p.insert(p.end(), between.begin(), between.end());
		lookup(p, -8);
		return p;
	};
	/* The first path makes R7 a copy of the second lookup's result, the other keeps the first's. */
	Insns copy = two_lookups({ BPF_MOV64_REG(BPF_REG_7, BPF_REG_0) });
	// With R9 nonzero, R7 becomes a copy of R0, so testing R0 proves R7 as well. With R9 zero the
	// copy is skipped and R7 still holds the first lookup's untested result. If the second path
	// were dropped at the join, the read through R7 would go unchecked.
	copy.insert(copy.end(), { BPF_JMP_IMM(BPF_JEQ, BPF_REG_9, 0, 1), BPF_MOV64_REG(BPF_REG_7, BPF_REG_0),
				  BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 1), BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_7, 0),
				  RET0, EXIT });
	/* The same through a spilled copy: the first path reloads R7 from the slot, the other has its own. */
	Insns spill = two_lookups({ BPF_STX_MEM(BPF_DW, BPF_REG_10, BPF_REG_0, -16) });
	// The slot at -16 holds the first lookup's result and R7 starts as the second's. On the path
	// that reloads R7 from the slot, testing R7 proves the slot too. On the other path R7 is a
	// different lookup, so the pointer later read back from the slot is still possibly null.
	spill.insert(spill.end(), { BPF_MOV64_REG(BPF_REG_7, BPF_REG_0), BPF_JMP_IMM(BPF_JEQ, BPF_REG_9, 0, 1),
				    BPF_LDX_MEM(BPF_DW, BPF_REG_7, BPF_REG_10, -16), BPF_JMP_IMM(BPF_JEQ, BPF_REG_7, 0, 2),
				    BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_10, -16), BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_1, 0),
				    RET0, EXIT });
	/* Each path makes its own lookup: joining them is what pruning is for. */
	Insns own = { BPF_LDX_MEM(BPF_W, BPF_REG_9, BPF_REG_1, 0), BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0),
		      BPF_JMP_IMM(BPF_JEQ, BPF_REG_9, 0, 6) };
	lookup(own, -4);
	// Offset 5 skips exactly the second lookup. The jump sits at 8 and goes to 14, the shared null
	// test, while the branch at 2 with offset 6 goes to 9, where the second lookup starts.
	own.push_back(BPF_JMP_IMM(BPF_JA, 0, 0, 5));
	lookup(own, -4);
	own.insert(own.end(), { BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 1), BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 0),
				RET0, EXIT });

	// Context word 76 is typed as the packet's start by the test's access rule, and word 80 as its
	// end. These two loads are what gives a program packet pointers.
	const struct bpf_insn PKT = BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 76);
	const struct bpf_insn PKT_END = BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, 80);
	// An unknown scalar: branching on R9 makes the verifier follow both sides.
	const struct bpf_insn WORD = BPF_LDX_MEM(BPF_W, BPF_REG_9, BPF_REG_1, 0);
	// In the packet row the first path stands at 20 with 14 bytes proven, so its read at 20 - 16 =
	// 4 is in range. The other path arrives at 22 with a range of 0, and its read at 22 - 16 = 6
	// is not covered. A larger offset with a smaller range must not count as the same state.
	const std::vector<Case> cases = {
		{ "a lookup result tested through a copy of another lookup", copy, -EACCES,
		  "R7 invalid mem access 'map_value_or_null'", false },
		{ "a lookup result tested through a spill of another lookup", spill, -EACCES,
		  "R1 invalid mem access 'map_value_or_null'", false },
		{ "separate lookups on the two paths still prune", own, 0, "safe", false },
		/* First path: 14 bytes proven, then 20 in, reading back at -16; the other: 22 in, nothing proven. */
		{ "a packet pointer past its range read backwards",
		  { WORD, PKT, PKT_END, BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 22), BPF_JMP_IMM(BPF_JEQ, BPF_REG_9, 0, 4), PKT,
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 14), BPF_JMP_REG(BPF_JGT, BPF_REG_2, BPF_REG_3, 3),
		    BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 6), BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_2, -16), EXIT, RET0, EXIT },
		  -EACCES, "invalid access to packet, off=6 size=1, R2(id=0,off=22,r=0)" },
		/* First path: an offset below 256 (upper 56 bits known clear); the other: any 32-bit word. */
		{ "a packet offset with fewer known zero bits",
		  { WORD, PKT, BPF_LDX_MEM(BPF_W, BPF_REG_5, BPF_REG_1, 4), BPF_JMP_IMM(BPF_JEQ, BPF_REG_9, 0, 1),
		    BPF_ALU64_IMM(BPF_AND, BPF_REG_5, 0xff), BPF_ALU64_REG(BPF_ADD, BPF_REG_2, BPF_REG_5), RET0, EXIT },
		  -EACCES, "cannot add integer value with 0 upper zero bits to ptr_to_packet" },
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		bpf_test_capable = c.privileged;
		Result r = check(c.insns);
		EXPECT_EQ(r.err, c.err) << r.log;
		EXPECT_NE(r.log.find(c.log), std::string::npos) << "log: " << r.log;
	}
}

/* A helper's integer result has no bounds, whatever R0 held before the call. */
TEST_F(Verifier, HelperResultHasNoBounds)
{
	/* R0 held the element pointer (bounds 0..0); the call's result then offsets into the element. */
	Result r = check(with_lookup(ARRAY_FD, {
		BPF_MOV64_REG(BPF_REG_7, BPF_REG_0), BPF_MOV64_REG(BPF_REG_1, BPF_REG_10),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, -16), BPF_MOV64_IMM(BPF_REG_2, 8), BPF_MOV64_IMM(BPF_REG_3, 0),
		I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_probe_read), BPF_ALU64_REG(BPF_ADD, BPF_REG_7, BPF_REG_0),
		BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_7, 0) }));
	// The call at run time would return 0 in this environment, but the verifier goes by the
	// prototype, which promises only an integer. Adding that integer to the element pointer in R7
	// must leave R7 without a lower bound; bounds kept from R0's earlier pointer would let the
	// read through.
	EXPECT_EQ(r.err, -EACCES) << r.log;
	EXPECT_NE(r.log.find("R7 min value is negative"), std::string::npos) << r.log;
}

TEST_F(Verifier, LogAndSizeLimits)
{
	Insns ok = { RET0, EXIT };

	// 127 is refused and 128 is accepted further down, so the smallest log lies exactly between
	// them. At the upper end 0x1000000 is refused and 0xffffff, one less, is accepted.
	EXPECT_EQ(check(ok, 127).err, -EINVAL);
	EXPECT_EQ(check(ok, 0x1000000).err, -EINVAL) << "a log over 16 MiB - 1";
	EXPECT_EQ(check(ok, 0xffffff).err, 0);
	/* A log that fills up: -ENOSPC even for a good program, 127 characters and a zero. */
	Insns longer(40, BPF_MOV64_IMM(BPF_REG_0, 0));
	// 41 instructions produce more text than 128 bytes can hold, while the program itself is
	// valid; the run without a log shows that.
	longer.push_back(EXIT);
	Result r = check(longer, 128);
	EXPECT_EQ(r.err, -ENOSPC);
	// check() cuts the text at the terminating zero, so 127 characters mean the last of the 128
	// bytes was kept for it.
	EXPECT_EQ(r.log.size(), 127u);
	/* Logging off gives the same answer without a word. */
	EXPECT_EQ(check(longer, 0).err, 0);

	Insns big(4097, BPF_MOV64_IMM(BPF_REG_0, 0));
	// Both limits are broken here: 4097 instructions, and a log of 4 bytes that would give -EINVAL
	// on its own. Getting -E2BIG is what shows the order of the checks.
	r = check(big, 4);
	EXPECT_EQ(r.err, -E2BIG) << "the size is checked before the log";
	EXPECT_EQ(r.log, std::string(4, '\x7f')) << "nothing is logged before the size check";
	Insns most(4096, BPF_MOV64_IMM(BPF_REG_0, 0));
	most.back() = EXIT;
	// The largest accepted program, 4096 instructions with the exit last. Logging is off because
	// the default log of 65536 bytes would leave just 16 characters for each instruction.
	EXPECT_EQ(check(most, 0).err, 0);

	/* A log level without a buffer, and a buffer without a level. */
	{
		// Built by hand because check() sets the log fields together or not at all, and this block
		// needs the combinations in between.
		struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(2), 0);
		union bpf_attr attr {};
		char buf[200];

		prog->len = 2;
		memcpy(prog->insnsi, ok.data(), sizeof(ok[0]) * 2);
		prog->type = BPF_PROG_TYPE_SOCKET_FILTER;
		prog->aux->ops = &bpf_test_ops;
		attr.log_level = 1;
		attr.log_size = 200;
		// Size 200 is within the limits, so the missing buffer is the reason for the refusal. The
		// second call turns that around, with a buffer and a size but level 0.
		EXPECT_EQ(bpf_check(&prog, &attr), -EINVAL);
		attr.log_level = 0;
		attr.log_buf = (unsigned long)buf;
		EXPECT_EQ(bpf_check(&prog, &attr), -EINVAL);
		// Handed to the fixture's list so that TearDown frees it like the programs from check().
		loaded.push_back(prog);
	}
}

TEST_F(Verifier, LogShowsInstructionsAndStates)
{
	Result r = check(with_lookup(ARRAY_FD, { BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 8) }));

	ASSERT_EQ(r.err, 0) << r.log;
	EXPECT_NE(r.log.find("1: (62) *(u32 *)(r10 -4) = 0\n"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("3: (07) r2 += -4\n"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("6: (85) call 1\n"), std::string::npos) << r.log;
	// Offset 1 counts from the next instruction, so the branch target is 9, as the "from 7 to 9"
	// line confirms.
	EXPECT_NE(r.log.find("7: (15) if r0 == 0x0 goto pc+1\n"), std::string::npos) << r.log;
	// The state after the null test: the register is now a plain map value with the array's key
	// size 4 and value size 16. Before the test its type would be map_value_or_null.
	EXPECT_NE(r.log.find(" R0=map_value(ks=4,vs=16,id=0)"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("\nfrom 7 to 9:"), std::string::npos) << r.log;
}

TEST_F(Verifier, MapReferences)
{
	/* One map named many times counts once and the accepted program holds it. */
	Insns p;
	// 65 loads of one map pass, while 65 different maps are refused below. So the limit counts
	// distinct maps, not load instructions.
	for (int i = 0; i < 65; i++)
		ld_map_fd(p, BPF_REG_1, ARRAY_FD);
	p.insert(p.end(), { RET0, EXIT });
	Result r = check(p, 0);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.prog->aux->used_map_cnt, 1u);
	// The map's own reference plus one for the program, not 65: repeated loads must not take
	// further references.
	EXPECT_EQ(array.refs(), 2);
	EXPECT_EQ(r.prog->insnsi[0].src_reg, 0) << "the map loads become plain constants";
	// The first slot holds the low half of the map's address, so both sides are cut to 32 bits
	// before they are compared.
	EXPECT_EQ((u32)r.prog->insnsi[0].imm, (u32)(unsigned long)&array.map);

	/* 65 distinct maps are too many; a refused program keeps none. */
	std::vector<FakeMap> many;
	// The addresses of the elements go into the descriptor table, so the vector must not move them
	// while it grows. Without the reserve, earlier descriptors would point at freed memory.
	many.reserve(65);
	for (int i = 0; i < 65; i++) {
		many.emplace_back(4, 8, 1);
		// Uses descriptors 10 to 74, clear of the fixture's 3 to 6 and below the table's 80.
		bpf_test_install_fd((unsigned int)(10 + i), &many.back().map);
	}
	Insns q;
	for (int i = 0; i < 65; i++)
		ld_map_fd(q, BPF_REG_1, 10 + i);
	q.insert(q.end(), { RET0, EXIT });
	EXPECT_EQ(check(q, 0).err, -E2BIG);
	// The refusal comes after many references have been taken. Each map being back at 1 shows that
	// they were all returned.
	for (auto &m : many)
		EXPECT_EQ(m.refs(), 1);

	/* A program the verifier refuses gives back the maps it took. */
	r = check(with_lookup(HASH_FD, { BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 0) }, false), 0);
	EXPECT_EQ(r.err, -EACCES);
	EXPECT_EQ(hash.refs(), 1);
}

TEST_F(Verifier, RewritesAcceptedPrograms)
{
	/* Code only a never-taken branch reaches becomes no-ops. */
	Result r = check({ BPF_MOV64_IMM(BPF_REG_0, 5), BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 5, 1),
			   BPF_MOV64_IMM(BPF_REG_0, 7), EXIT });
	ASSERT_EQ(r.err, 0) << r.log;
	// R0 is always 5, so the jump is always taken and instruction 2 is never visited. It becomes
	// r0 = r0, which changes nothing and keeps the length, so no jump offset has to move.
	EXPECT_EQ(r.prog->insnsi[2].code, BPF_ALU64 | BPF_MOV | BPF_X);
	EXPECT_EQ(r.prog->insnsi[2].dst_reg, 0);
	EXPECT_EQ(r.prog->insnsi[2].src_reg, 0);

	/* Context words go through the type's rewrite; one-byte accesses do not. */
	r = check({ BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 8), EXIT });
	ASSERT_EQ(r.err, 0) << r.log;
	// The access was checked at offset 8, and the test's conversion then doubled it to 16. Seeing
	// 16 proves the rewritten instruction replaced the original.
	EXPECT_EQ(r.prog->insnsi[0].off, 16);

	/*
	 * A 32-bit division by a register divides by the divisor's low half,
	 * copied into AX: the divisor register itself keeps its upper half.
	 */
	r = check({ BPF_MOV64_IMM(BPF_REG_0, 9), BPF_MOV64_IMM(BPF_REG_1, 3),
		    BPF_ALU32_REG(BPF_DIV, BPF_REG_0, BPF_REG_1), BPF_JMP_IMM(BPF_JA, 0, 0, 0), EXIT });
	ASSERT_EQ(r.err, 0) << r.log;
	// Five instructions went in, and the division grew by one for the copy into AX.
	ASSERT_EQ(r.prog->len, 6u);
	// A 32-bit move clears the upper half of its destination, so AX holds just the low half of R1
	// and R1 is left alone.
	EXPECT_EQ(r.prog->insnsi[2].code, BPF_ALU | BPF_MOV | BPF_X);
	EXPECT_EQ(r.prog->insnsi[2].dst_reg, BPF_REG_AX);
	EXPECT_EQ(r.prog->insnsi[2].src_reg, 1);
	EXPECT_EQ(r.prog->insnsi[3].code, BPF_ALU | BPF_DIV | BPF_X);
	EXPECT_EQ(r.prog->insnsi[3].dst_reg, 0);
	EXPECT_EQ(r.prog->insnsi[3].src_reg, BPF_REG_AX);

	/* Helper calls name their function's distance from the call base. */
	r = check(with_lookup(ARRAY_FD, {}));
	ASSERT_EQ(r.err, 0) << r.log;
	// Instruction 6 is the call. Its immediate is a signed 32-bit distance, widened with its sign
	// before the addition, because a helper may lie below the call base.
	EXPECT_EQ((unsigned long)bpf_test_call_base() + (unsigned long)(long)r.prog->insnsi[6].imm,
		  (unsigned long)bpf_test_ops.get_func_proto(BPF_FUNC_map_lookup_elem)->func);
}

TEST(BpfPatch, JumpsAcrossThePatchKeepTheirTargets)
{
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(6), 0);
	const struct bpf_insn insns[] = {
		BPF_JMP_IMM(BPF_JEQ, 1, 0, 3), /* 0 -> 4: over the patch point */
		BPF_JMP_IMM(BPF_JEQ, 1, 0, 0), /* 1 -> 2: the patched instruction itself */
		BPF_MOV64_IMM(0, 1),           /* 2: patched into three */
		BPF_JMP_IMM(BPF_JEQ, 1, 0, -2), /* 3 -> 2: back to the patched instruction */
		BPF_MOV64_IMM(0, 2),
		BPF_EXIT_INSN(),
	};
	const struct bpf_insn patch[] = { BPF_MOV64_IMM(0, 3), BPF_MOV64_IMM(0, 4), BPF_MOV64_IMM(0, 5) };

	prog->len = 6;
	memcpy(prog->insnsi, insns, sizeof(insns));
	// One instruction for one: the length stays, so the same object comes back and no jump offset
	// changes.
	struct bpf_prog *one = bpf_patch_insn_single(prog, 2, patch, 1);
	ASSERT_EQ(one, prog);
	EXPECT_EQ(one->insnsi[2].imm, 3);
	EXPECT_EQ(one->insnsi[0].off, 3);

	// The two extra instructions may need a new object, so the old pointer is replaced by the
	// result.
	prog = bpf_patch_insn_single(prog, 2, patch, 3);
	ASSERT_NE(prog, nullptr);
	ASSERT_EQ(prog->len, 8u);
	// Old target 4 is now 6, and 6 - 0 - 1 = 5.
	EXPECT_EQ(prog->insnsi[0].off, 5);
	// The jump to the patched instruction now reaches the first of the three that replace it, so
	// its offset stays 0.
	EXPECT_EQ(prog->insnsi[1].off, 0);
	// The backward jump itself moved from 3 to 5 while its target stayed at 2: 2 - 5 - 1 = -4.
	EXPECT_EQ(prog->insnsi[5].off, -4);
	EXPECT_EQ(prog->insnsi[4].imm, 5);
	EXPECT_EQ(prog->insnsi[7].code, BPF_JMP | BPF_EXIT);
	// The back pointer must name the current object, also when the program has moved.
	EXPECT_EQ(prog->aux->prog, prog);
	__bpf_prog_free(prog);

	/*
	 * A jump already near the longest 16-bit offset, forward over the patch
	 * point and backward across it: growing it past the limit is refused
	 * and the program is left as it was; one instruction less fits.
	 */
	static const struct {
		const char *name;
		// Positions before the patch. The jump is at 0, ahead of the patch point, for the forward
		// cases and at 4, behind it, for the backward ones.
		unsigned int jump_at, patch_at;
		// The patch adds two instructions, so a crossing offset grows by two. Forward, 32766 would
		// become 32768 and is refused, while 32765 becomes 32767 and fits. Backward, -32767 would
		// become -32769 and is refused, while -32766 becomes -32768 and fits.
		s16 off;
		bool fits;
	} near[] = {
		{ "forward at the limit", 0, 1, (s16)(INT16_MAX - 1), false },
		{ "forward one short", 0, 1, (s16)(INT16_MAX - 2), true },
		{ "backward at the limit", 4, 1, (s16)(-INT16_MAX), false },
		{ "backward one short", 4, 1, (s16)(-INT16_MAX + 1), true },
	};
	for (const auto &c : near) {
		struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(6), 0);
		const struct bpf_insn body[] = {
			BPF_MOV64_IMM(0, 0), BPF_MOV64_IMM(0, 1), BPF_MOV64_IMM(0, 2),
			BPF_MOV64_IMM(0, 3), BPF_MOV64_IMM(0, 4), BPF_EXIT_INSN(),
		};
		p->len = 6;
		memcpy(p->insnsi, body, sizeof(body));
		/* The offset's target lies outside this small program: only the arithmetic is looked at. */
		p->insnsi[c.jump_at] = BPF_JMP_IMM(BPF_JA, 0, 0, c.off);
		struct bpf_prog *q = bpf_patch_insn_single(p, c.patch_at, patch, 3);
		if (c.fits) {
			ASSERT_NE(q, nullptr) << c.name;
			// A jump behind the patch point has moved by two, from 4 to 6; one ahead of it keeps
			// its index.
			EXPECT_EQ(q->insnsi[c.jump_at < c.patch_at ? c.jump_at : c.jump_at + 2].off,
				  c.off + (c.off > 0 ? 2 : -2)) << c.name;
			__bpf_prog_free(q);
		} else {
			// A refused patch returns null and leaves the program with its caller, so this branch
			// frees p. After a successful patch only q may be used and freed.
			EXPECT_EQ(q, nullptr) << c.name;
			EXPECT_EQ(p->len, 6u) << c.name;
			EXPECT_EQ(p->insnsi[c.jump_at].off, c.off) << c.name;
			// The instruction at the patch point still has its original immediate 1, so nothing
			// was written before the refusal.
			EXPECT_EQ(p->insnsi[c.patch_at].imm, 1) << c.name;
			__bpf_prog_free(p);
		}
	}

	/* Page-granular sizes: 1 byte and 4096 bytes are one page, 4097 two. */
	struct bpf_prog *p1 = bpf_prog_alloc(1, 0), *p2 = bpf_prog_alloc(4096, 0), *p3 = bpf_prog_alloc(4097, 0);
	EXPECT_EQ(p1->pages, 1);
	EXPECT_EQ(p2->pages, 1);
	EXPECT_EQ(p3->pages, 2);
	EXPECT_EQ(bpf_prog_realloc(p1, 4000, 0), p1) << "growing within the page keeps the object";
	__bpf_prog_free(p1);
	__bpf_prog_free(p2);
	__bpf_prog_free(p3);
}

TEST_F(Verifier, AcceptedProgramsRunInTheInterpreter)
{
	/* Count into element 1 with an atomic add, return the context's first word plus the count. */
	Insns p = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 1),
		BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4),
	};
	ld_map_fd(p, BPF_REG_1, ARRAY_FD);
	// The null test at 7 with offset 5 goes straight to the exit at 13, where R0 is 0, the null
	// result itself. On the other side the context word is read through R6, because R1 was lost in
	// the call.
	p.insert(p.end(), {
		I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
		BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 5),
		BPF_MOV64_IMM(BPF_REG_1, 1),
		I(BPF_STX | BPF_XADD | BPF_DW, BPF_REG_0, BPF_REG_1, 0, 0),
		BPF_LDX_MEM(BPF_DW, BPF_REG_7, BPF_REG_0, 0),
		BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_6, 0),
		BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_7),
		BPF_EXIT_INSN(),
	});
	Result r = check(p);
	ASSERT_EQ(r.err, 0) << r.log;
	// Starts nonzero, so the check below passes only when the call has stored 0.
	int err = -1;
	struct bpf_prog *prog = bpf_prog_select_runtime(r.prog, &err);
	ASSERT_EQ(err, 0);
	/* The context rewrite doubles offsets: word 0 stays at 0. */
	u32 ctx[42] = { 100 };
	EXPECT_EQ(bpf_prog_run(prog, ctx), 101u);
	// The count lives in the map, not in the program, so the second run sees the first one's
	// increment: 100 + 2.
	EXPECT_EQ(bpf_prog_run(prog, ctx), 102u);
	u64 count;
	// Element 1 of the array starts at byte 16. The count is copied out because the storage is a
	// plain byte array.
	memcpy(&count, &array.values[16], sizeof(count));
	EXPECT_EQ(count, 2u);

	/* Division by a zero register ends the program with 0; 32-bit forms see only the low half. */
	struct Run {
		Insns insns;
		u32 want;
	};
	// With r1 = 2^32, the 32-bit modulo sees a divisor of 0 and ends the program with 0, while the
	// 64-bit division gives 7 / 2^32 = 0 and goes on to add 3. In the 2^32 + 3 row, 9 / 3 = 3, 3 %
	// 3 = 0, and the upper half 1 shifted left by 4 gives 0x10. In the row after it, 0xffffffff +
	// 1 wraps to 0 in 32 bits, so the jump skips the 9. The last row swaps the low 16 bits,
	// 0x7788, and drops the rest.
	const std::vector<Run> runs = {
		{ { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(1, 0), BPF_ALU64_REG(BPF_DIV, 0, 1), EXIT }, 0 },
		{ { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(1, 1), BPF_ALU64_IMM(BPF_LSH, 1, 32), BPF_ALU32_REG(BPF_MOD, 0, 1), EXIT },
		  0 },
		{ { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(1, 1), BPF_ALU64_IMM(BPF_LSH, 1, 32), BPF_ALU64_REG(BPF_DIV, 0, 1),
		    BPF_ALU64_IMM(BPF_ADD, 0, 3), EXIT },
		  3 },
		{ { BPF_MOV64_IMM(0, 1), BPF_MOV64_IMM(1, 33), BPF_ALU32_REG(BPF_LSH, 0, 1), EXIT }, 2 },
		/* After a 32-bit division and modulo by r1 = 2^32 + 3, r1 still has its upper half. */
		{ { BPF_MOV64_IMM(0, 9), BPF_MOV64_IMM(1, 1), BPF_ALU64_IMM(BPF_LSH, 1, 32), BPF_ALU64_IMM(BPF_ADD, 1, 3),
		    BPF_ALU32_REG(BPF_DIV, 0, 1), BPF_ALU32_REG(BPF_MOD, 0, 1), BPF_MOV64_REG(2, 1), BPF_ALU64_IMM(BPF_RSH, 2, 32),
		    BPF_ALU64_IMM(BPF_LSH, 2, 4), BPF_ALU64_REG(BPF_ADD, 0, 2), EXIT },
		  0x10 },
		{ { BPF_MOV32_IMM(0, -1), BPF_ALU32_IMM(BPF_ADD, 0, 1), BPF_JMP_IMM(BPF_JEQ, 0, 0, 1), BPF_MOV64_IMM(0, 9),
		    EXIT },
		  0 },
		{ { I(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 0x55667788), I(0, 0, 0, 0, 0x11223344), BPF_ENDIAN(BPF_TO_BE, 0, 16),
		    EXIT },
		  0x8877 },
	};
	for (const Run &run : runs) {
		r = check(run.insns, 0);
		ASSERT_EQ(r.err, 0);
		// Each checked program must have its run function selected before it can run, and the
		// selection may return another pointer, so that one is used.
		prog = bpf_prog_select_runtime(r.prog, &err);
		EXPECT_EQ(bpf_prog_run(prog, ctx), run.want);
	}
}

} // namespace

namespace {

/* Widths other than 16, 32 and 64 leave the register as it is, in both byte orders. */
TEST(BpfInterpreter, ByteSwapOfAnotherWidthLeavesTheValue)
{
	// Local to this test, and hides the Case of the table tests above.
	struct Case {
		const char *name;
		u8 code;
		s32 width;
		u32 want;
	};
	// The register starts as 0x1122334455667788. A full swap gives 0x8877665544332211, whose low
	// half is 0x44332211; an untouched register has the low half 0x55667788. Only 32 bits are
	// compared.
	const Case cases[] = {
		{ "to big-endian, 64 bits", BPF_ALU | BPF_END | BPF_TO_BE, 64, 0x44332211 },
		{ "to big-endian, 8 bits", BPF_ALU | BPF_END | BPF_TO_BE, 8, 0x55667788 },
		{ "to big-endian, 0 bits", BPF_ALU | BPF_END | BPF_TO_BE, 0, 0x55667788 },
		{ "to little-endian, 8 bits", BPF_ALU | BPF_END | BPF_TO_LE, 8, 0x55667788 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const struct bpf_insn insns[] = {
			I(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 0x55667788), I(0, 0, 0, 0, 0x11223344), I(c.code, 0, 0, 0, c.width),
			BPF_EXIT_INSN(),
		};
		// Runs the instructions directly, without bpf_check or a program object. The null context
		// is fine because none of these instructions reads R1.
		EXPECT_EQ(__bpf_prog_run(nullptr, insns), c.want);
	}
}

TEST(BpfProgArray, FirstProgramSetsTheOwner)
{
	// Zeroed, so the array has no owner yet. The first compatibility call records one, which makes
	// the order of the calls below part of the test.
	struct bpf_array array {};
	struct bpf_prog filter {}, probe {}, compiled {};

	filter.type = BPF_PROG_TYPE_SOCKET_FILTER;
	probe.type = BPF_PROG_TYPE_KPROBE;
	compiled.type = BPF_PROG_TYPE_SOCKET_FILTER;
	// Same type as the owner; only this flag differs, so the last check turns on it alone.
	compiled.jited = 1;
	EXPECT_TRUE(bpf_prog_array_compatible(&array, &filter));
	EXPECT_EQ(array.owner_prog_type, BPF_PROG_TYPE_SOCKET_FILTER);
	// Asking again with the owner's own kind of program is still accepted, so recording an owner
	// does not close the array to further programs like it.
	EXPECT_TRUE(bpf_prog_array_compatible(&array, &filter));
	EXPECT_FALSE(bpf_prog_array_compatible(&array, &probe)) << "another type";
	EXPECT_FALSE(bpf_prog_array_compatible(&array, &compiled)) << "compiled where the owner is interpreted";
}

} // namespace
