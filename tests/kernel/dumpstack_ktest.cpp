/*
 * Stack classification, the guessing unwinder, trace capture and the dump
 * formats, in the kernel build. The unwinder is fed a crafted interrupt
 * stack (interrupts are off meanwhile, so nothing else uses it); the dump
 * lines are read back from the log ring.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/kdebug.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include "../../kernel/printk/internal.h"

extern "C" char *irq_stack_ptr;
extern "C" char ktest_ud2_site[];

asm(".pushsection .text\n"
    ".globl ktest_ud2_site\n"
    "ktest_ud2_site: ud2\n"
    ".popsection\n");

namespace {

/* The text of every record logged from seq on, one line each, in buf. */
void log_since(u64 seq, char *buf, size_t size)
{
	unsigned long flags;
	size_t len = 0;

	buf[0] = '\0';
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	u64 s = log_first_seq;
	u32 idx = log_first_idx;
	for (; s < log_next_seq; s++, idx = log_next(idx)) {
		if (s < seq)
			continue;
		const struct printk_log *msg = log_from_idx(idx);
		size_t n = msg->text_len;
		if (len + n + 2 > size)
			break;
		memcpy(buf + len, log_text(msg), n);
		len += n;
		buf[len++] = '\n';
		buf[len] = '\0';
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

char g_log[16384];

u64 log_seq_now()
{
	return log_next_seq;
}

/* Addresses the unwinder must take for return addresses: code of this file. */
noinline void text_fn0() { asm volatile(""); }
noinline void text_fn1() { asm volatile(""); }
unsigned long text(int n)
{
	return (n & 1 ? (unsigned long)&text_fn1 : (unsigned long)&text_fn0) + 1 + n;
}

int g_data_word;

/*
 * The top of this processor's interrupt stack, saved and restored around a
 * case, with interrupts off so that no interrupt uses it meanwhile.
 */
class [[nodiscard]] CraftedIrqStack {
public:
	static constexpr int WORDS = 32;

	CraftedIrqStack()
	{
		local_irq_save(flags_);
		end_ = (unsigned long *)this_cpu_read(irq_stack_ptr);
		if (end_) {
			memcpy(saved_, end_ - WORDS, sizeof(saved_));
			memset(end_ - WORDS, 0, sizeof(saved_));
		}
	}
	~CraftedIrqStack()
	{
		if (end_)
			memcpy(end_ - WORDS, saved_, sizeof(saved_));
		local_irq_restore(flags_);
	}
	CraftedIrqStack(const CraftedIrqStack &) = delete;
	CraftedIrqStack &operator=(const CraftedIrqStack &) = delete;

	bool ok() const { return end_ != nullptr; }
	unsigned long *word(int i) { return end_ - WORDS + i; }
	unsigned long *end() { return end_; }
	/* Where the interrupted stack continues: the word just below the end. */
	void set_next_sp(unsigned long *sp) { end_[-1] = (unsigned long)sp; }

private:
	unsigned long flags_;
	unsigned long *end_;
	unsigned long saved_[WORDS];
};

void classify_stacks(struct ktest *t)
{
	struct stack_info info;
	unsigned long here;
	const char *b, *e;

	KTEST_EXPECT_EQ(t, get_stack_info(&here, nullptr, &info, nullptr), 0);
	KTEST_EXPECT_EQ(t, info.type, STACK_TYPE_TASK);
	KTEST_EXPECT_EQ(t, (char *)info.end - (char *)info.begin, THREAD_SIZE);
	KTEST_EXPECT(t, info.next_sp == nullptr);
	KTEST_EXPECT(t, in_task_stack(&here, nullptr, &info));

	KTEST_EXPECT_EQ(t, get_stack_info(nullptr, nullptr, &info, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, info.type, STACK_TYPE_UNKNOWN);
	KTEST_EXPECT_EQ(t, get_stack_info((unsigned long *)&g_data_word, nullptr, &info, nullptr), -EINVAL);

	KTEST_EXPECT(t, stack_type_str(STACK_TYPE_IRQ, &b, &e) != nullptr);
	KTEST_EXPECT_STREQ(t, b, "IRQ");
	KTEST_EXPECT_STREQ(t, e, "EOI");
	stack_type_str((enum stack_type)(STACK_TYPE_EXCEPTION + 2), &b, &e);
	KTEST_EXPECT_STREQ(t, b, "#DB");
	KTEST_EXPECT_STREQ(t, e, "EOE");
	stack_type_str((enum stack_type)(STACK_TYPE_EXCEPTION + 1), &b, &e);
	KTEST_EXPECT_STREQ(t, b, "NMI");
	KTEST_EXPECT(t, stack_type_str(STACK_TYPE_TASK, &b, &e) == nullptr);
	KTEST_EXPECT(t, e == nullptr);

	CraftedIrqStack irq;
	if (!irq.ok())
		KTEST_SKIP(t, "no interrupt stack");
	irq.set_next_sp(&here);
	unsigned long *begin = irq.end() - 16384 / sizeof(long);
	/* From its begin up to and including its end (the empty-stack position). */
	unsigned long *inside[] = { begin, irq.word(3), irq.end() - 1, irq.end() };
	for (unsigned long *p : inside) {
		KTEST_EXPECT_EQ(t, get_stack_info(p, nullptr, &info, nullptr), 0);
		KTEST_EXPECT_EQ(t, info.type, STACK_TYPE_IRQ);
		KTEST_EXPECT(t, info.begin == begin && info.end == irq.end());
		KTEST_EXPECT(t, info.next_sp == &here);
	}
	KTEST_EXPECT_EQ(t, get_stack_info(irq.end() + 1, nullptr, &info, nullptr), -EINVAL);

	/* Each stack type is visited once per walk. */
	unsigned long mask = 0;
	KTEST_EXPECT_EQ(t, get_stack_info(irq.word(0), nullptr, &info, &mask), 0);
	KTEST_EXPECT_EQ(t, mask, 1UL << STACK_TYPE_IRQ);
	KTEST_EXPECT_EQ(t, get_stack_info(irq.word(1), nullptr, &info, &mask), -EINVAL);
	KTEST_EXPECT_EQ(t, get_stack_info(&here, nullptr, &info, &mask), 0);
	KTEST_EXPECT_EQ(t, mask, (1UL << STACK_TYPE_IRQ) | (1UL << STACK_TYPE_TASK));
}

void trace_over_crafted_stack(struct ktest *t)
{
	unsigned long entries[12];
	unsigned long task_words[4] = { text(9), text(7), 0, 0 };
	struct pt_regs regs = {};
	struct stack_trace trace = {};
	CraftedIrqStack irq;
	if (!irq.ok())
		KTEST_SKIP(t, "no interrupt stack");

	*irq.word(0) = 0x1234;
	*irq.word(1) = text(1);
	*irq.word(2) = (unsigned long)&g_data_word;
	*irq.word(3) = text(2);
	*irq.word(9) = text(3);
	regs.ip = text(0);
	regs.sp = (unsigned long)irq.word(0);

	/* The walk ends where the interrupted stack cannot be classified. */
	irq.set_next_sp(nullptr);
	trace.entries = entries;
	trace.max_entries = 12;
	save_stack_trace_regs(&regs, &trace);
	const unsigned long expect1[] = { text(0), text(1), text(2), text(3), ULONG_MAX };
	KTEST_ASSERT(t, trace.nr_entries == 5);
	KTEST_EXPECT(t, !memcmp(entries, expect1, sizeof(expect1)));

	/* A next stack pointer back into the same stack ends the walk as well. */
	irq.set_next_sp(irq.word(4));
	trace = { 0, 12, entries, 0 };
	save_stack_trace_regs(&regs, &trace);
	KTEST_EXPECT_EQ(t, trace.nr_entries, 5);

	/* On to the interrupted task stack, from the word after next_sp. */
	irq.set_next_sp(&task_words[0]);
	trace = { 0, 12, entries, 0 };
	save_stack_trace_regs(&regs, &trace);
	KTEST_ASSERT(t, trace.nr_entries >= 5);
	KTEST_EXPECT_EQ(t, entries[4], text(7));

	/* Skipping two and a full array: four entries, no end marker. */
	irq.set_next_sp(nullptr);
	*irq.word(10) = text(4);
	*irq.word(11) = text(5);
	entries[4] = 0xabc;
	trace = { 0, 4, entries, 2 };
	save_stack_trace_regs(&regs, &trace);
	const unsigned long expect2[] = { text(2), text(3), text(4), text(5), 0xabc };
	KTEST_EXPECT_EQ(t, trace.nr_entries, 4);
	KTEST_EXPECT(t, !memcmp(entries, expect2, sizeof(expect2)));

	/* The unwinder itself: start at a non-text word, advance to each candidate. */
	struct unwind_state state;
	int n = 0;
	for (unwind_start(&state, nullptr, nullptr, irq.word(0)); !unwind_done(&state);
	     unwind_next_frame(&state))
		n++;
	KTEST_EXPECT_EQ(t, n, 5);
	KTEST_EXPECT_EQ(t, unwind_get_return_address(&state), 0);

	/* The current task's own trace ends with the marker when there is room. */
	static unsigned long own[2048]; /* every text-like word of the whole stack fits */
	trace = { 0, 2048, own, 0 };
	save_stack_trace(&trace);
	KTEST_ASSERT(t, trace.nr_entries >= 2 && trace.nr_entries < 2048);
	KTEST_EXPECT_EQ(t, own[trace.nr_entries - 1], ULONG_MAX);
	trace = { 0, 2048, own, 0 };
	save_stack_trace_user(&trace);
	KTEST_EXPECT_EQ(t, trace.nr_entries, 1);
}

void dump_formats(struct ktest *t)
{
	char want[160];
	unsigned long task_words[4] = { 0x11, 0x22, text(8), 0x44 };
	CraftedIrqStack irq;
	if (!irq.ok())
		KTEST_SKIP(t, "no interrupt stack");
	int depth = kstack_depth_to_print;

	*irq.word(0) = 0x1234;
	*irq.word(1) = text(1);
	*irq.word(2) = 0x5678;
	*irq.word(3) = text(2);
	*irq.word(4) = 0x9abc;
	irq.set_next_sp(&task_words[0]);

	/* Four words a line, a line per four; then the call trace. */
	kstack_depth_to_print = 4;
	u64 seq = log_seq_now();
	show_stack_log_lvl(nullptr, nullptr, irq.word(0), KERN_INFO);
	log_since(seq, g_log, sizeof(g_log));
	snprintf(want, sizeof(want), " %016lx %016lx %016lx %016lx\nCall Trace:\n", 0x1234UL, text(1),
		 0x5678UL, text(2));
	KTEST_EXPECT(t, strstr(g_log, want) == g_log);
	KTEST_EXPECT(t, strstr(g_log, " <IRQ> ") != nullptr);
	KTEST_EXPECT(t, strstr(g_log, " <EOI> ") != nullptr);
	snprintf(want, sizeof(want), " [<%p>] ? %pB\n", (void *)text(1), (void *)text(1));
	KTEST_EXPECT(t, strstr(g_log, want) != nullptr);
	snprintf(want, sizeof(want), " [<%p>] ? %pB\n", (void *)text(8), (void *)text(8));
	KTEST_EXPECT(t, strstr(g_log, want) != nullptr);

	/* Reaching the top of the interrupt stack continues on the interrupted one. */
	seq = log_seq_now();
	show_stack_log_lvl(nullptr, nullptr, irq.end() - 2, KERN_INFO);
	log_since(seq, g_log, sizeof(g_log));
	snprintf(want, sizeof(want), " %016lx %016lx <EOI>  %016lx %016lx\n", 0UL,
		 (unsigned long)&task_words[0], 0x11UL, 0x22UL);
	KTEST_EXPECT(t, strstr(g_log, want) == g_log);

	kstack_depth_to_print = 12;
	seq = log_seq_now();
	show_stack_log_lvl(nullptr, nullptr, irq.word(0), KERN_INFO);
	log_since(seq, g_log, sizeof(g_log));
	int lines = 0;
	for (const char *p = g_log; p && *p != 'C'; p = strchr(p, '\n'), p = p ? p + 1 : p)
		lines++;
	KTEST_EXPECT_EQ(t, lines, 3);
	kstack_depth_to_print = depth;
}

/* The code dump: 43 bytes before the instruction, 21 from it, the faulting byte bracketed. */
int count_code_bytes(const char *code, int *bracket_at)
{
	int n = 0;
	*bracket_at = -1;
	for (const char *p = code + 6; *p && *p != '\n';) {
		if (*p == ' ') {
			p++;
			continue;
		}
		if (*p == '<')
			*bracket_at = n;
		n++;
		while (*p && *p != ' ' && *p != '\n')
			p++;
	}
	return n;
}

/*
 * show_regs, with its "Code: " record copied to code. The line is built of
 * continuation fragments: a message another task logs in between ends the
 * record early, without its line end (the rest goes to a record of its
 * own). Such a cut dump is taken again, a few times at most.
 */
void show_regs_code(struct pt_regs *regs, char *code, size_t size)
{
	for (int attempt = 0; attempt < 8; attempt++) {
		u64 seq = log_seq_now();
		show_regs(regs);
		log_since(seq, g_log, sizeof(g_log));

		unsigned long flags;
		bool whole = false;
		code[0] = '\0';
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		u64 s = log_first_seq;
		u32 idx = log_first_idx;
		for (; s < log_next_seq; s++, idx = log_next(idx)) {
			const struct printk_log *msg = log_from_idx(idx);
			if (s < seq || msg->text_len < 6 || memcmp(log_text(msg), "Code: ", 6) != 0)
				continue;
			size_t n = msg->text_len < size - 1 ? msg->text_len : size - 1;
			memcpy(code, log_text(msg), n);
			code[n] = '\0';
			whole = (msg->flags & LOG_NEWLINE) != 0;
			break;
		}
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		if (whole || !code[0])
			return;
	}
}

void register_dump(struct ktest *t)
{
	struct pt_regs regs = {};
	unsigned long here[4] = { 0 };
	int at;

	struct DefaultCodeBytes {
		unsigned int saved = code_bytes;
		DefaultCodeBytes() { code_bytes = 64; } /* whatever this boot was given */
		~DefaultCodeBytes() { code_bytes = saved; }
	} default_code_bytes;
	regs.cs = 0x10;
	regs.ip = (unsigned long)&classify_stacks + 48;
	regs.sp = (unsigned long)&here[0];

	static char code[512];
	show_regs_code(&regs, code, sizeof(code));
	KTEST_EXPECT(t, strstr(g_log, "\nStack:\n") != nullptr);
	KTEST_EXPECT(t, strstr(g_log, "Call Trace:\n") != nullptr);
	KTEST_ASSERT(t, code[0]);
	KTEST_EXPECT_EQ(t, count_code_bytes(code, &at), 64);
	KTEST_EXPECT_EQ(t, at, 43);
	char want[8];
	snprintf(want, sizeof(want), "<%02x> ", *(const u8 *)regs.ip);
	KTEST_EXPECT(t, strstr(code, want) != nullptr);

	/* A start below the direct mapping: the dump starts at ip, 22 bytes. */
	regs.ip = PAGE_OFFSET + 10;
	show_regs_code(&regs, code, sizeof(code));
	KTEST_ASSERT(t, code[0]);
	KTEST_EXPECT_EQ(t, count_code_bytes(code, &at), 22);
	KTEST_EXPECT_EQ(t, at, 0);

	/* An unreadable instruction. */
	u8 *page = (u8 *)vmalloc(4096);
	KTEST_ASSERT(t, page);
	regs.ip = (unsigned long)page + 4096;
	show_regs_code(&regs, code, sizeof(code));
	vfree(page);
	KTEST_ASSERT(t, code[0]);
	KTEST_EXPECT(t, strstr(code, " Bad RIP value.") != nullptr);
	KTEST_EXPECT_EQ(t, count_code_bytes(code, &at), 43 + 3); /* "Bad", "RIP", "value." */

	/* A user frame gets registers only. */
	regs.cs = 0x33;
	u64 seq = log_seq_now();
	show_regs(&regs);
	log_since(seq, g_log, sizeof(g_log));
	KTEST_EXPECT(t, strstr(g_log, "Code: ") == nullptr);
	KTEST_EXPECT(t, strstr(g_log, "Call Trace:") == nullptr);

	/* dump_stack of the current task. */
	seq = log_seq_now();
	dump_stack();
	log_since(seq, g_log, sizeof(g_log));
	KTEST_EXPECT(t, strstr(g_log, "Call Trace:\n") != nullptr);
}

void bug_addresses(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, is_valid_bugaddr((unsigned long)ktest_ud2_site), 1);
	KTEST_EXPECT_EQ(t, is_valid_bugaddr((unsigned long)&text_fn0), 0);
	KTEST_EXPECT_EQ(t, is_valid_bugaddr(0x8000000000001000UL), 0);
}

/* The boot options, when this boot was given them. */
void boot_options(struct ktest *t)
{
	if (!strstr(saved_command_line, "code_bytes=100000") || !strstr(saved_command_line, "kstack=4"))
		KTEST_SKIP(t, "boot without code_bytes=100000 kstack=4");
	KTEST_EXPECT_EQ(t, code_bytes, 8192);
	KTEST_EXPECT_EQ(t, kstack_depth_to_print, 4);
}

/* A trace through the debug exception stack, which is idle outside a debug trap. */
void debug_stack_trace(struct ktest *t)
{
	unsigned long task_words[3] = { 0, text(6), 0 };
	unsigned long flags, saved[12];
	struct stack_info info;
	char want[96];

	unsigned long *end = (unsigned long *)this_cpu_read(orig_ist[DEBUG_STACK_INDEX]);
	if (!end)
		KTEST_SKIP(t, "no exception stacks");

	for (int k = 0; k < N_EXCEPTION_STACKS; k++) {
		unsigned long *e = (unsigned long *)this_cpu_read(orig_ist[k]);
		KTEST_EXPECT_EQ(t, get_stack_info(e - 1, nullptr, &info, nullptr), 0);
		KTEST_EXPECT_EQ(t, info.type, STACK_TYPE_EXCEPTION + k);
		KTEST_EXPECT(t, info.end == e);
		KTEST_EXPECT_EQ(t, (char *)info.end - (char *)info.begin, k == 2 ? 8192 : 4096);
	}

	local_irq_save(flags);
	memcpy(saved, end - 12, sizeof(saved));
	memset(end - 12, 0, sizeof(saved));
	end[-10] = text(1);
	end[-4] = text(2);
	end[-2] = (unsigned long)&task_words[0]; /* the interrupted stack pointer */

	u64 seq = log_seq_now();
	show_trace_log_lvl(nullptr, nullptr, end - 12, KERN_INFO);
	memcpy(end - 12, saved, sizeof(saved));
	local_irq_restore(flags);

	log_since(seq, g_log, sizeof(g_log));
	const char *db = strstr(g_log, " <#DB> ");
	const char *eoe = strstr(g_log, " <EOE> ");
	KTEST_ASSERT(t, db && eoe && db < eoe);
	snprintf(want, sizeof(want), " [<%p>] ? %pB\n", (void *)text(2), (void *)text(2));
	const char *a2 = strstr(g_log, want);
	KTEST_EXPECT(t, a2 && a2 > db && a2 < eoe);
	snprintf(want, sizeof(want), " [<%p>] ? %pB\n", (void *)text(6), (void *)text(6));
	const char *a6 = strstr(g_log, want);
	KTEST_EXPECT(t, a6 && a6 > eoe);
}

/* The user frame-pointer walk, over frame records in kernel memory under the kernel limit. */
void user_frame_walk(struct ktest *t)
{
	static unsigned long frames[6];
	unsigned long entries[8];
	struct stack_trace trace;
	struct pt_regs regs = {};
	mm_segment_t old = get_fs();

	frames[0] = (unsigned long)&frames[2];
	frames[1] = 0x1111;
	frames[2] = (unsigned long)&frames[4];
	frames[3] = 0; /* no return address: not recorded */
	frames[4] = (unsigned long)&frames[4]; /* points to itself: the end */
	frames[5] = 0x3333;
	regs.ip = 0x500;
	regs.sp = (unsigned long)&frames[0];
	regs.cs = 0x33;

	struct Case {
		unsigned long bp, sp;
		unsigned int max;
		bool kernel_limit;
		unsigned long want[5];
		unsigned int nr;
	};
	const Case cases[] = {
		{ (unsigned long)&frames[0], regs.sp, 8, true, { 0x500, 0x1111, 0x3333, ULONG_MAX }, 4 },
		{ (unsigned long)&frames[4], regs.sp, 8, true, { 0x500, 0x3333, ULONG_MAX }, 3 },
		{ (unsigned long)&frames[0], regs.sp, 2, true, { 0x500, 0x1111 }, 2 },
		/* A frame below the stack pointer is not followed. */
		{ (unsigned long)&frames[0], (unsigned long)&frames[1], 8, true, { 0x500, ULONG_MAX }, 2 },
		/* Beyond the user limit, or unreadable: only the instruction pointer. */
		{ (unsigned long)&frames[0], regs.sp, 8, false, { 0x500, ULONG_MAX }, 2 },
		{ 0x8000000000001000UL, 0, 8, true, { 0x500, ULONG_MAX }, 2 },
	};
	for (const Case &c : cases) {
		regs.bp = c.bp;
		regs.sp = c.sp;
		trace = { 0, c.max, entries, 0 };
		set_fs(c.kernel_limit ? KERNEL_DS : USER_DS);
		__save_stack_trace_user(&trace, &regs);
		set_fs(old);
		KTEST_EXPECT_EQ(t, trace.nr_entries, c.nr);
		KTEST_EXPECT(t, !memcmp(entries, c.want, c.nr * sizeof(long)));
	}
	KTEST_EXPECT(t, !pagefault_disabled());
}

} // namespace

KTEST_SUITE(dumpstack, KTEST_CASE(classify_stacks), KTEST_CASE(trace_over_crafted_stack),
	    KTEST_CASE(dump_formats), KTEST_CASE(register_dump), KTEST_CASE(bug_addresses),
	    KTEST_CASE(user_frame_walk), KTEST_CASE(debug_stack_trace), KTEST_CASE(boot_options));
