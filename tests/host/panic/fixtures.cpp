/*
 * Fixtures built the way the kernel builds them: assertion and warning sites
 * expanded from <varno/bug.h>, hand-written bug records and an unsorted
 * exception table emitted by the assembler into the binary's own
 * "__bug_table" and "__ex_table" sections, and a panic notifier block.
 */
#include <varno/bug.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include "fake_api.h"

extern "C" {
void (*fake_on_panic_notifier)(const char *msg);

const char *site_file = __FILE__;
int site_line;
}

/* Each site records the line of its macro, which the report must name. */
extern "C" int site_warn_on(int cond) { site_line = __LINE__; return WARN_ON(cond); }
extern "C" int site_warn_on_once(int cond) { site_line = __LINE__; return WARN_ON_ONCE(cond); }
extern "C" void site_bug_on(int cond) { site_line = __LINE__; BUG_ON(cond); }
extern "C" int site_warn(int cond, int value) { site_line = __LINE__; return WARN(cond, "value %d\n", value); }
extern "C" int site_warn_once(int cond) { site_line = __LINE__; return WARN_ONCE(cond, "once\n"); }
extern "C" int site_warn_taint(int cond) { site_line = __LINE__; return WARN_TAINT(cond, TAINT_FIRMWARE_WORKAROUND, "fw\n"); }

/*
 * Hand-written bug records, one per kind, with ud2 bytes to trap on (data, not
 * code: report_bug only reads them), an address with ud2 but no record and one
 * without ud2.
 */
asm(".pushsection .rodata.bug_fixture,\"a\"\n"
    ".globl fx_warn9_insn, fx_warn11_insn, fx_bug_insn, fx_nofile_insn, fx_norecord_insn, fx_not_ud2\n"
    ".hidden fx_warn9_insn, fx_warn11_insn, fx_bug_insn, fx_nofile_insn, fx_norecord_insn, fx_not_ud2\n"
    "fx_warn9_insn: .byte 0x0f, 0x0b\n"
    "fx_warn11_insn: .byte 0x0f, 0x0b\n"
    "fx_bug_insn: .byte 0x0f, 0x0b\n"
    "fx_nofile_insn: .byte 0x0f, 0x0b\n"
    "fx_norecord_insn: .byte 0x0f, 0x0b\n"
    "fx_not_ud2: .byte 0x90, 0x90\n"
    "fx_file: .asciz \"lib/fixture.c\"\n"
    ".popsection\n"
    ".pushsection __bug_table,\"a\"\n"
    ".balign 4\n"
    "1: .long fx_warn9_insn - 1b\n .long fx_file - 1b\n .word 120\n .word 0x0901\n"
    "1: .long fx_warn11_insn - 1b\n .long fx_file - 1b\n .word 121\n .word 0x0b01\n"
    "1: .long fx_bug_insn - 1b\n .long fx_file - 1b\n .word 77\n .word 0\n"
    "1: .long fx_nofile_insn - 1b\n .long 0\n .word 5\n .word 0\n"
    ".popsection\n");

/*
 * Three exception-table entries in reverse order of their instructions, so
 * the start-up sort has work to do. Writable, because the sort rewrites the
 * host's copy in place.
 */
asm(".pushsection .rodata.ex_fixture,\"a\"\n"
    ".globl fx_ex_insn, fx_ex_fixup, fx_ex_handler\n"
    ".hidden fx_ex_insn, fx_ex_fixup, fx_ex_handler\n"
    ".balign 16\n"
    "fx_ex_insn: .skip 16\n"
    "fx_ex_fixup: .skip 16\n"
    "fx_ex_handler: .skip 4\n"
    ".popsection\n"
    ".pushsection __ex_table,\"aw\"\n"
    ".balign 4\n"
    ".long fx_ex_insn + 8 - .\n .long fx_ex_fixup + 8 - .\n .long fx_ex_handler - .\n"
    ".long fx_ex_insn + 4 - .\n .long fx_ex_fixup + 4 - .\n .long fx_ex_handler - .\n"
    ".long fx_ex_insn + 0 - .\n .long fx_ex_fixup + 0 - .\n .long fx_ex_handler - .\n"
    ".popsection\n");

static int record_panic_notifier(struct notifier_block *nb, unsigned long event, void *data)
{
	fake_event("notifier %lu %s", event, static_cast<const char *>(data));
	if (fake_on_panic_notifier)
		fake_on_panic_notifier(static_cast<const char *>(data));
	return NOTIFIER_RESULT_DONE;
}

static struct notifier_block panic_block = { record_panic_notifier, nullptr, 0 };

extern "C" void fake_register_panic_notifier(int priority)
{
	atomic_notifier_chain_unregister(&panic_notifier_list, &panic_block);
	panic_block.priority = priority;
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
}

/*
 * A chain of n blocks registered in order with the given priorities; each
 * callback appends its index to order[] and returns results[index]. Block
 * `unregister` (if >= 0) is removed before the chain is called; pass an index
 * >= n to remove a block that was never registered.
 */
struct indexed_block {
	struct notifier_block nb;
	int index;
};

static struct {
	char *order;
	int len;
	const int *results;
} chain_run;

static int chain_callback(struct notifier_block *nb, unsigned long event, void *data)
{
	/* nb is the first member. */
	int index = reinterpret_cast<struct indexed_block *>(nb)->index;
	chain_run.order[chain_run.len++] = static_cast<char>('0' + index);
	chain_run.order[chain_run.len] = '\0';
	return chain_run.results[index];
}

extern "C" int fake_notifier_chain_run(const int *priorities, const int *results, int n,
				       int unregister, int nr_to_call, int *nr_calls, char *order,
				       int *unregister_ret)
{
	static struct indexed_block blocks[10];
	static struct atomic_notifier_head head;
	ATOMIC_INIT_NOTIFIER_HEAD(&head);

	chain_run.order = order;
	chain_run.len = 0;
	chain_run.results = results;
	order[0] = '\0';
	for (int i = 0; i < 10; i++)
		blocks[i] = { { chain_callback, nullptr, i < n ? priorities[i] : 0 }, i };
	for (int i = 0; i < n; i++)
		atomic_notifier_chain_register(&head, &blocks[i].nb);
	if (unregister >= 0)
		*unregister_ret = atomic_notifier_chain_unregister(&head, &blocks[unregister].nb);
	return __atomic_notifier_call_chain(&head, 0, nullptr, nr_to_call, nr_calls);
}
