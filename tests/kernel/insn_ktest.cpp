/*
 * The instruction decoder on the kernel's own code: assembler-encoded
 * samples must decode to the assembler's lengths, and a walk over the
 * whole kernel text from its first byte must stay in step with the
 * compiler's instruction stream, landing exactly on every address known
 * to start an instruction.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/bug.h>
#include <varno/extable.h>
#include <asm/insn.h>
#include <asm/setup.h>

#include "insn_samples.h"

static void decode_at(struct insn *insn, const unsigned char *p, const unsigned char *end,
		      bool x86_64)
{
	long room = end - p;
	insn_init(insn, p, room > MAX_INSN_SIZE ? MAX_INSN_SIZE : (int)room, x86_64);
	insn_get_length(insn);
}

static void assembler_samples(struct ktest *t)
{
	static const struct {
		const unsigned char *code, *code_end, *len, *len_end;
		bool x86_64;
	} sets[] = {
		{ insn_samples64, insn_samples64_end, insn_samples64_len, insn_samples64_len_end, true },
		{ insn_samples32, insn_samples32_end, insn_samples32_len, insn_samples32_len_end, false },
	};
	for (const auto &set : sets) {
		const unsigned char *p = set.code;
		for (const unsigned char *l = set.len; l < set.len_end; l++) {
			struct insn insn;
			decode_at(&insn, p, set.code_end, set.x86_64);
			if (!insn_complete(&insn) || insn.length != *l) {
				ktest_fail(t, __FILE__, __LINE__,
					   "sample %ld at %px: length %u, expected %u, complete %d",
					   (long)(l - set.len), p, insn.length, *l,
					   insn_complete(&insn));
				return;
			}
			p += *l;
		}
		KTEST_EXPECT(t, p == set.code_end);
	}
}

/*
 * Addresses known to start an instruction: function entries, every
 * warning's trapping instruction, every exception-table instruction and
 * fix-up, and the target of every relative call and jump. A decoder that slips anywhere in the text lands between
 * instructions and misses some of them before it falls back into step.
 */
static void kernel_text_walk(struct ktest *t)
{
	const unsigned char *const entries[] = {
		reinterpret_cast<const unsigned char *>(&insn_init),
		reinterpret_cast<const unsigned char *>(&insn_get_prefixes),
		reinterpret_cast<const unsigned char *>(&insn_get_immediate),
		reinterpret_cast<const unsigned char *>(&inat_get_group_attribute),
		reinterpret_cast<const unsigned char *>(&memset),
		reinterpret_cast<const unsigned char *>(&memcpy),
		reinterpret_cast<const unsigned char *>(&strlen),
		reinterpret_cast<const unsigned char *>(&vsnprintf),
		reinterpret_cast<const unsigned char *>(&printk),
		reinterpret_cast<const unsigned char *>(&assembler_samples),
		reinterpret_cast<const unsigned char *>(&kernel_text_walk),
	};
	const unsigned long start = reinterpret_cast<unsigned long>(_stext);
	const unsigned long end = reinterpret_cast<unsigned long>(_etext);
	const unsigned char *p = reinterpret_cast<const unsigned char *>(start);
	unsigned long count = 0, incomplete = 0, checked = 0, missed = 0;

	/* One bit per text byte: set where a decoded instruction starts. */
	u8 *starts = static_cast<u8 *>(vzalloc((end - start + 7) / 8));
	KTEST_ASSERT(t, starts);

	while (reinterpret_cast<unsigned long>(p) < end) {
		struct insn insn;
		unsigned long off = reinterpret_cast<unsigned long>(p) - start;

		starts[off / 8] |= (u8)(1u << (off % 8));
		decode_at(&insn, p, reinterpret_cast<const unsigned char *>(end), true);
		if (!insn_complete(&insn) || !insn.length) {
			if (!incomplete)
				ktest_fail(t, __FILE__, __LINE__, "incomplete decode at %pS (%px)", p, p);
			incomplete++;
			p++;
			continue;
		}
		p += insn.length;
		count++;
	}
	KTEST_EXPECT_EQ(t, incomplete, 0);
	KTEST_EXPECT(t, reinterpret_cast<unsigned long>(p) == end);
	KTEST_EXPECT(t, count > 1000);

	auto check = [&](unsigned long addr) {
		if (addr < start || addr >= end)
			return;
		unsigned long off = addr - start;
		checked++;
		if (starts[off / 8] & (1u << (off % 8)))
			return;
		if (!missed)
			ktest_fail(t, __FILE__, __LINE__, "walk stepped over the instruction at %pS (%px)",
				   (void *)addr, (void *)addr);
		missed++;
	};
	for (const unsigned char *e : entries)
		check(reinterpret_cast<unsigned long>(e));
	for (const struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
		check(bug_addr(b));
	for (const struct exception_table_entry *x = __start___ex_table; x < __stop___ex_table; x++) {
		check(ex_to_insn(x));
		check(ex_to_fixup(x));
	}
	/* Relative branch and call targets inside the text start instructions too. */
	unsigned long branches = 0;
	for (p = reinterpret_cast<const unsigned char *>(start);
	     reinterpret_cast<unsigned long>(p) < end && !incomplete;) {
		struct insn insn;
		decode_at(&insn, p, reinterpret_cast<const unsigned char *>(end), true);
		const insn_byte_t *op = insn.opcode.bytes;
		bool rel = insn.opcode.nbytes == 1 ?
			(op[0] == 0xe8 || op[0] == 0xe9 || op[0] == 0xeb ||
			 (op[0] >= 0x70 && op[0] <= 0x7f)) :
			(insn.opcode.nbytes == 2 && op[0] == 0x0f && op[1] >= 0x80 && op[1] <= 0x8f);
		if (rel && !insn_is_avx(&insn) && insn.immediate.nbytes) {
			branches++;
			check(reinterpret_cast<unsigned long>(p) + insn.length + insn.immediate.value);
		}
		p += insn.length;
	}
	KTEST_EXPECT(t, branches > 1000);
	vfree(starts);
	KTEST_EXPECT_EQ(t, missed, 0);
	KTEST_EXPECT(t, checked > ARRAY_SIZE(entries));
	pr_info("insn: decoded %lu instructions of kernel text, %lu known starts checked (%lu branches)\n",
		count, checked, branches);
}

KTEST_SUITE(insn, KTEST_CASE(assembler_samples), KTEST_CASE(kernel_text_walk));
