/*
 * The stack dumper over host memory: the boot task's stack, the interrupt
 * stack and the exception stacks are host arrays at the places the kernel
 * looks for them, and "kernel text" is one page of a fake text section.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "dumpstack_env.h"
#include "common/printk_host.h"

#include <varno/kernel.h>
#include <varno/preempt.h>
#include <asm/kdebug.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

extern "C" int varno_snprintf(char *buf, size_t size, const char *fmt, ...);

namespace {

unsigned long text(int n) { return (unsigned long)_stext + 16 + 8 * n; }

unsigned long *task_stack() { return (unsigned long *)init_thread_union; }
unsigned long *task_top() { return task_stack() + TASK_STACK_BYTES / 8; }
unsigned long *irq_end() { return (unsigned long *)irq_stack_ptr; }

std::string format(const char *fmt, unsigned long a, unsigned long b = 0, unsigned long c = 0,
		   unsigned long d = 0)
{
	char buf[256];
	varno_snprintf(buf, sizeof(buf), fmt, a, b, c, d);
	return buf;
}

std::string log_text()
{
	std::string all;
	for (const std::string &l : host_log_texts())
		all += l + "\n";
	return all;
}

class DumpStackTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dump_env_reset();
		host_log_reset();
		memset(init_thread_union, 0, TASK_STACK_BYTES);
		memset(host_irq_stack(), 0, IRQ_STACK_BYTES);
		for (int k = 0; k < 4; k++)
			memset(host_exception_stack(k), 0, 8192);
		kstack_depth_to_print = 12;
		code_bytes = 64;
	}

	std::vector<unsigned long> capture(struct pt_regs *regs, unsigned int max, int skip = 0)
	{
		std::vector<unsigned long> out(max + 1, 0xabc);
		struct stack_trace trace = { 0, max, out.data(), skip };
		save_stack_trace_regs(regs, &trace);
		out.resize(trace.nr_entries);
		return out;
	}
};

TEST_F(DumpStackTest, ClassifiesEveryStack)
{
	struct stack_info info;
	const char *b, *e;

	ASSERT_EQ(get_stack_info(task_stack() + 5, nullptr, &info, nullptr), 0);
	EXPECT_EQ(info.type, STACK_TYPE_TASK);
	EXPECT_EQ(info.begin, task_stack());
	EXPECT_EQ(info.end, task_top());

	irq_end()[-1] = (unsigned long)(task_stack() + 9);
	for (unsigned long *p : { irq_end() - 2048, irq_end() - 1, irq_end() }) {
		ASSERT_EQ(get_stack_info(p, nullptr, &info, nullptr), 0);
		EXPECT_EQ(info.type, STACK_TYPE_IRQ);
		EXPECT_EQ(info.next_sp, task_stack() + 9);
	}
	EXPECT_EQ(get_stack_info(irq_end() + 1, nullptr, &info, nullptr), -EINVAL);
	EXPECT_EQ(get_stack_info(irq_end() - 2049, nullptr, &info, nullptr), -EINVAL);

	static const char *const names[] = { "#DB", "NMI", "#DB", "#MC" };
	for (int k = 0; k < 4; k++) {
		unsigned long *end = (unsigned long *)orig_ist[k];
		end[-2] = (unsigned long)(task_stack() + k); /* the interrupted stack pointer */
		ASSERT_EQ(get_stack_info(end - 1, nullptr, &info, nullptr), 0) << k;
		EXPECT_EQ(info.type, STACK_TYPE_EXCEPTION + k);
		EXPECT_EQ((char *)info.end - (char *)info.begin, k == 2 ? 8192 : 4096);
		EXPECT_EQ(info.next_sp, task_stack() + k);
		/* The end is outside (the next stack of the block may begin there). */
		EXPECT_TRUE(get_stack_info(end, nullptr, &info, nullptr) != 0 ||
			    info.type != STACK_TYPE_EXCEPTION + k);
		stack_type_str(info.type, &b, &e);
	}
	stack_type_str((enum stack_type)STACK_TYPE_EXCEPTION, &b, &e);
	EXPECT_STREQ(b, "#DF");
	EXPECT_STREQ(e, "EOE");
	EXPECT_STREQ(names[1], (stack_type_str((enum stack_type)(STACK_TYPE_EXCEPTION + 1), &b, &e), b));

	/* Another task has only its own stack, and here no stack at all. */
	EXPECT_EQ(get_stack_info(irq_end() - 1, host_other_task(), &info, nullptr), -EINVAL);

	unsigned long mask = 0;
	EXPECT_EQ(get_stack_info(irq_end() - 1, nullptr, &info, &mask), 0);
	EXPECT_EQ(get_stack_info(irq_end() - 3, nullptr, &info, &mask), -EINVAL);
	EXPECT_EQ(info.type, STACK_TYPE_UNKNOWN);
}

TEST_F(DumpStackTest, UnwindsAcrossStacksOncePerStack)
{
	unsigned long *irq = irq_end() - 16;
	irq[0] = 7;           /* not text: the walk starts at the next candidate */
	irq[1] = text(1);
	irq[2] = (unsigned long)_etext; /* just past the text */
	irq[5] = text(2);
	irq_end()[-1] = (unsigned long)(task_top() - 8); /* interrupted task stack */
	task_top()[-8] = text(9); /* next_sp itself is not scanned */
	task_top()[-7] = text(3);
	task_top()[-1] = text(4);

	struct pt_regs regs = {};
	regs.ip = text(0);
	regs.sp = (unsigned long)irq;
	EXPECT_EQ(capture(&regs, 16),
		  (std::vector<unsigned long>{ text(0), text(1), text(2), text(3), text(4), ULONG_MAX }));

	/* Skip two candidates and fill four: no end marker. */
	task_top()[-6] = text(10);
	EXPECT_EQ(capture(&regs, 4, 2), (std::vector<unsigned long>{ text(2), text(3), text(10), text(4) }));
	EXPECT_EQ(capture(&regs, 5, 2),
		  (std::vector<unsigned long>{ text(2), text(3), text(10), text(4), ULONG_MAX }));

	/* A loop back into the interrupt stack is cut by the visit mask. */
	irq_end()[-1] = (unsigned long)(irq + 3);
	EXPECT_EQ(capture(&regs, 16), (std::vector<unsigned long>{ text(0), text(1), text(2), ULONG_MAX }));
}

TEST_F(DumpStackTest, CallTraceMarksEachStack)
{
	unsigned long *db_end = (unsigned long *)orig_ist[2];
	db_end[-6] = text(5);
	db_end[-2] = (unsigned long)(irq_end() - 4); /* #DB interrupted the interrupt stack */
	irq_end()[-3] = text(6);
	irq_end()[-1] = (unsigned long)(task_top() - 3);
	task_top()[-2] = text(7);

	show_trace_log_lvl(nullptr, nullptr, db_end - 8, "");
	std::string want = "Call Trace:\n <#DB> \n" + format(" [<%p>] ? %pB\n", text(5), text(5)) +
			   " <EOE> \n <IRQ> \n" + format(" [<%p>] ? %pB\n", text(6), text(6)) +
			   " <EOI> \n" + format(" [<%p>] ? %pB\n", text(7), text(7));
	EXPECT_EQ(log_text(), want);
}

TEST_F(DumpStackTest, GuardPageHitBelongsToTheTaskStack)
{
	task_stack()[3] = text(8);
	show_trace_log_lvl(nullptr, nullptr, task_stack() - 100, "");
	EXPECT_NE(log_text().find(format(" [<%p>] ? %pB\n", text(8), text(8))), std::string::npos);
}

TEST_F(DumpStackTest, RawDumpFourWordsALineAcrossTheInterruptStackEnd)
{
	unsigned long *irq = irq_end() - 2;
	irq[0] = 0x11;
	irq_end()[-1] = (unsigned long)(task_top() - 4);
	task_top()[-4] = 0x33;
	task_top()[-3] = 0x44;
	task_top()[-2] = 0x55;
	task_top()[-1] = 0x66;

	show_stack_log_lvl(nullptr, nullptr, irq, "");
	std::string want = format(" %016lx %016lx", 0x11, (unsigned long)(task_top() - 4)) +
			   format(" <EOI>  %016lx %016lx\n", 0x33, 0x44) + format(" %016lx %016lx\n", 0x55, 0x66);
	/* The task stack ends after 0x66: six words, not twelve. */
	EXPECT_EQ(log_text().substr(0, want.size()), want);
	EXPECT_EQ(log_text().substr(want.size(), 12), "Call Trace:\n");
	EXPECT_EQ(dump_env().watchdog_touches, 6);

	/* The depth setting bounds it; an unreadable word ends it. */
	host_log_reset();
	kstack_depth_to_print = 1;
	show_stack_log_lvl(nullptr, nullptr, task_top() - 4, "");
	EXPECT_EQ(host_log_texts()[0], format(" %016lx", 0x33));
	host_log_reset();
	kstack_depth_to_print = 12;
	dump_env().fault_begin = (unsigned long)(task_top() - 2);
	dump_env().fault_end = dump_env().fault_begin + 8;
	show_stack_log_lvl(nullptr, nullptr, task_top() - 4, "");
	EXPECT_EQ(host_log_texts()[0], format(" %016lx %016lx", 0x33, 0x44));
}

TEST_F(DumpStackTest, OopsReportNestsAndNumbers)
{
	struct pt_regs regs = {};
	regs.cs = 0x10;
	regs.ip = text(40);
	regs.sp = (unsigned long)(task_top() - 2);

	unsigned long outer = oops_begin();
	unsigned long inner = oops_begin(); /* on the owner: no waiting */
	oops_end(inner, &regs, 0);
	inner = oops_begin();
	oops_end(inner, nullptr, 0);
	oops_end(outer, nullptr, 0);
	EXPECT_EQ(dump_env().oops_enters, 3);
	EXPECT_EQ(dump_env().oops_exits, 3);
	EXPECT_EQ(dump_env().crash_kexecs, 1);
	EXPECT_EQ(dump_env().taints, (std::vector<unsigned int>{ TAINT_DIE, TAINT_DIE, TAINT_DIE }));
	EXPECT_EQ(dump_env().bust_spinlocks, (std::vector<int>{ 1, 1, 0, 1, 0, 0 }));

	host_log_reset();
	unsigned long flags = oops_begin();
	ASSERT_EQ(__die("test oops", &regs, 0x12345), 0);
	oops_end(flags, &regs, 0);
	std::vector<std::string> lines = host_log_texts();
	ASSERT_FALSE(lines.empty());
	int n = 0;
	ASSERT_EQ(sscanf(lines[0].c_str(), "test oops: 2345 [#%d] PREEMPT SMP", &n), 1) << lines[0];
	EXPECT_EQ(lines[0], "test oops: 2345 [#" + std::to_string(n) + "] PREEMPT SMP");

	std::string all = log_text();
	EXPECT_NE(all.find("\nStack:\n"), std::string::npos);
	/* (The host log keeps a level passed as an argument in the text.) */
	EXPECT_NE(all.find("Call Trace:\n"), std::string::npos) << all;
	EXPECT_NE(all.find(format("RIP  [<%p>] %pS\n", text(40), text(40))), std::string::npos);
	EXPECT_NE(all.find(format(" RSP <%016lx>\n", regs.sp)), std::string::npos);

	/* The code dump: 43 bytes before the instruction, 21 from it. */
	size_t code = all.find("Code: ");
	ASSERT_NE(code, std::string::npos);
	std::string want = "Code: ";
	for (int i = 0; i < 43; i++)
		want += "90 ";
	want += "<90> ";
	for (int i = 0; i < 20; i++)
		want += "90 ";
	EXPECT_EQ(all.substr(code, want.size() + 1), want + "\n");

	host_log_reset();
	flags = oops_begin();
	__die("test oops", &regs, 0);
	oops_end(flags, &regs, 0);
	EXPECT_EQ(host_log_texts()[0], "test oops: 0000 [#" + std::to_string(n + 1) + "] PREEMPT SMP");
}

TEST_F(DumpStackTest, CodeDumpStopsAtUnreadableBytes)
{
	struct pt_regs regs = {};
	regs.cs = 0x10;
	regs.ip = text(40);
	regs.sp = (unsigned long)(task_top() - 2);

	/* The bytes before ip unreadable: the dump starts at ip, 22 bytes. */
	dump_env().fault_begin = regs.ip - 43;
	dump_env().fault_end = regs.ip - 42;
	show_regs(&regs);
	std::string all = log_text();
	size_t code = all.find("Code: ");
	ASSERT_NE(code, std::string::npos);
	std::string want = "Code: <90> ";
	for (int i = 0; i < 21; i++)
		want += "90 ";
	EXPECT_EQ(all.substr(code, want.size() + 1), want + "\n");

	/* A byte after ip unreadable. */
	host_log_reset();
	dump_env().fault_begin = regs.ip + 2;
	dump_env().fault_end = regs.ip + 3;
	show_regs(&regs);
	all = log_text();
	code = all.find("Code: ");
	want = "Code: ";
	for (int i = 0; i < 43; i++)
		want += "90 ";
	want += "<90> 90  Bad RIP value.\n";
	EXPECT_EQ(all.substr(code, want.size()), want);

	/* A user frame: registers only. */
	host_log_reset();
	regs.cs = 0x33;
	show_regs(&regs);
	EXPECT_EQ(log_text().find("Code: "), std::string::npos);
	EXPECT_EQ(log_text().find("Call Trace:"), std::string::npos);
}

/* The end of a report: the task dies, or the system when it cannot. */
TEST_F(DumpStackTest, DyingEndsTheTaskOrTheSystem)
{
	struct pt_regs regs = {};
	regs.cs = 0x10;
	regs.ip = text(3);
	regs.sp = (unsigned long)(task_top() - 2);

	EXPECT_DEATH(die("test die", &regs, 0), "task exits with code 0x0000000b");
	panic_on_oops = 1;
	EXPECT_DEATH(die("test die", &regs, 0), "not syncing: Fatal exception$");
	panic_on_oops = 0;
	__preempt_count = HARDIRQ_OFFSET;
	EXPECT_DEATH(die("test die", &regs, 0), "Fatal exception in interrupt");
	__preempt_count = 0;
}

} // namespace
