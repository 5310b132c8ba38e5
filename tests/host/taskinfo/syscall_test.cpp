/*
 * task_current_syscall over a fake task: its saved frame at the top of a
 * host stack, the stack reference count, and a scripted
 * wait_task_inactive standing for the task's switches.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <asm/ptrace.h>
#include <asm/thread_struct.h>
#include "host_unprefix.h"
#include "taskinfo/taskinfo_fakes.h"

extern "C" {
// Defined in taskinfo_fakes.cpp; the tests write it to choose which task is asking.
DECLARE_PER_CPU(struct task_struct *, current_task);
}

namespace {

// Fills the argument slots before a call, so a slot that was not written can be told from one that
// received a value.
constexpr unsigned long SENTINEL = 0x5a5a5a5a5a5a5a5aUL;
// The low two bits are 3, the user privilege level on x86, which marks the frame as coming from
// user mode. A zeroed frame has 0 there.
constexpr unsigned long USER_CS = 0x33;

class TaskSyscall : public ::testing::Test {
protected:
	void SetUp() override
	{
		me_ = static_cast<struct task_struct *>(std::calloc(1, sizeof(struct task_struct)));
		t_ = static_cast<struct task_struct *>(std::calloc(1, sizeof(struct task_struct)));
		stack_ = std::aligned_alloc(THREAD_SIZE, THREAD_SIZE);
		reset();
	}
	void TearDown() override
	{
		// Holds for each test, so one that sets another count must call reset before it ends.
		EXPECT_EQ(1, atomic_read(&t_->stack_refcount)) << "stack reference not dropped";
		this_cpu_write(current_task, nullptr);
		std::free(stack_);
		std::free(t_);
		std::free(me_);
	}

	/* A sleeping task with its stack, seen from another one; the next inactive waits agree. */
	void reset()
	{
		// Clears the saved frame as well, so a test that skips user_frame sees an all-zero one.
		std::memset(stack_, 0, THREAD_SIZE);
		t_->stack = stack_;
		t_->thread.sp0 = (unsigned long)stack_ + THREAD_SIZE;
		t_->thread_info.status = 0;
		atomic_set(&t_->stack_refcount, 1);
		t_->state = TASK_INTERRUPTIBLE;
		this_cpu_write(current_task, me_);
		taskinfo_stack_puts = 0;
		// Equal nonzero answers mean that the task did not run between the two waits. The script
		// function copies them, so a local array will do, and it also zeroes taskinfo_wait_calls.
		const unsigned long same[] = { 7, 7 };
		taskinfo_script_wait(same, 2);
		for (auto &a : args_)
			a = SENTINEL;
		// Values that no case expects, so a result left unwritten shows up.
		nr_ = -5;
		sp_ = pc_ = 1;
	}

	/* A frame as the 64-bit system-call entry leaves it. */
	struct pt_regs *user_frame(unsigned long nr)
	{
		struct pt_regs *regs = task_pt_regs(t_);
		regs->orig_ax = nr;
		regs->cs = USER_CS;
		regs->sp = 0x7ffc0000f000;
		regs->ip = 0x401234;
		// The values give the 64-bit argument order, 1 to 6. The 32-bit order is bx, cx, dx, si,
		// di, bp, so the same frame then reads 11, 12, 3, 2, 1, 16.
		regs->di = 1, regs->si = 2, regs->dx = 3, regs->r10 = 4, regs->r8 = 5, regs->r9 = 6;
		// ax differs from orig_ax in all cases; the call number must come from orig_ax.
		regs->bx = 11, regs->cx = 12, regs->bp = 16, regs->ax = 99;
		return regs;
	}

	int call(unsigned int maxargs) { return task_current_syscall(t_, &nr_, args_, maxargs, &sp_, &pc_); }

	struct task_struct *me_ = nullptr, *t_ = nullptr;
	void *stack_ = nullptr;
	long nr_ = -5;
	unsigned long args_[6] = {}, sp_ = 1, pc_ = 1;
};

TEST_F(TaskSyscall, BlockedInASystemCall)
{
	struct {
		const char *name;
		unsigned long orig_ax;
		bool compat;
		unsigned int maxargs;
		long nr;
		unsigned long args[6]; /* SENTINEL: left alone */
	} cases[] = {
		{ "64-bit, all six", 42, false, 6, 42, { 1, 2, 3, 4, 5, 6 } },
		{ "64-bit, first three", 0, false, 3, 0, { 1, 2, 3, SENTINEL, SENTINEL, SENTINEL } },
		{ "no arguments asked", 17, false, 0, 17, { SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL } },
		{ "32-bit entry order", 5, true, 6, 5, { 11, 12, 3, 2, 1, 16 } },
		{ "x32 call keeps bit 30", 0x40000000UL | 1, false, 2, 0x40000001L, { 1, 2, SENTINEL, SENTINEL, SENTINEL, SENTINEL } },
		{ "number is the low 32 bits, sign-extended", 0xdeadbeef00000003UL, false, 1, 3, { 1, SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL } },
		{ "not in a call: no arguments", ~0UL, false, 6, -1, { SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL } },
		{ "32-bit -1 is -1", 0xffffffffUL, true, 6, -1, { SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL } },
	};
	for (const auto &c : cases) {
		// Restores the sentinels and counters that the previous case changed.
		reset();
		user_frame(c.orig_ax);
		t_->thread_info.status = c.compat ? TS_COMPAT : 0;
		ASSERT_EQ(0, call(c.maxargs)) << c.name;
		EXPECT_EQ(c.nr, nr_) << c.name;
		EXPECT_EQ(0x7ffc0000f000UL, sp_) << c.name;
		EXPECT_EQ(0x401234UL, pc_) << c.name;
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(c.args[i], args_[i]) << c.name << ", argument " << i;
		// One wait before the frame is read and one after it, to notice a task that ran meanwhile.
		EXPECT_EQ(2, taskinfo_wait_calls) << c.name;
		EXPECT_EQ(1, taskinfo_stack_puts) << c.name;
		EXPECT_EQ(1, atomic_read(&t_->stack_refcount)) << c.name;
	}
}

TEST_F(TaskSyscall, RefusedOrRetried)
{
	// wait_calls shows how far the call got: 0 when it is refused before waiting, 1 when the first
	// wait answers 0, 2 when the answers are compared. 7 then 8 means the task was switched in
	// between, so what was read can't be trusted and the caller gets -EAGAIN.
	struct {
		const char *name;
		unsigned int maxargs;
		long state;
		unsigned long waits[2]; /* wait_task_inactive's answers */
		int expect;
		int wait_calls;
	} cases[] = {
		{ "more than six arguments", 7, TASK_INTERRUPTIBLE, { 7, 7 }, -EINVAL, 0 },
		{ "running", 6, TASK_RUNNING, { 7, 7 }, -EAGAIN, 0 },
		{ "changed state before it got off", 6, TASK_INTERRUPTIBLE, { 0, 7 }, -EAGAIN, 1 },
		{ "ran while being read", 6, TASK_UNINTERRUPTIBLE, { 7, 8 }, -EAGAIN, 2 },
		{ "stayed off", 6, TASK_UNINTERRUPTIBLE, { 7, 7 }, 0, 2 },
	};
	for (const auto &c : cases) {
		reset();
		user_frame(1);
		t_->state = c.state;
		// Has to follow reset, which installs a script of its own.
		taskinfo_script_wait(c.waits, 2);
		EXPECT_EQ(c.expect, call(c.maxargs)) << c.name;
		EXPECT_EQ(c.wait_calls, taskinfo_wait_calls) << c.name;
		EXPECT_EQ(1, atomic_read(&t_->stack_refcount)) << c.name;
	}
}

TEST_F(TaskSyscall, NoSystemCallToReport)
{
	/* Stack already being freed: no reference can be taken. */
	user_frame(3);
	// The call still succeeds, reporting -1 with zero sp and pc. As no reference was taken, none
	// may be put, and the count stays 0.
	atomic_set(&t_->stack_refcount, 0);
	ASSERT_EQ(0, call(6));
	EXPECT_EQ(-1, nr_);
	EXPECT_EQ(0UL, sp_);
	EXPECT_EQ(0UL, pc_);
	EXPECT_EQ(SENTINEL, args_[0]);
	EXPECT_EQ(0, taskinfo_stack_puts);
	EXPECT_EQ(0, atomic_read(&t_->stack_refcount));

	/* A reference taken, but the stack is already gone: dropped again. */
	reset();
	user_frame(3);
	// The frame still holds call 3, yet -1 is expected: once the stack pointer is null the frame
	// must not be used. The memory itself is freed later through stack_.
	t_->stack = nullptr;
	ASSERT_EQ(0, call(6));
	EXPECT_EQ(-1, nr_);
	EXPECT_EQ(SENTINEL, args_[0]);
	EXPECT_EQ(1, taskinfo_stack_puts);
	EXPECT_EQ(1, atomic_read(&t_->stack_refcount));

	/* A kernel thread's frame is the zeroed one fork left: not system call 0. */
	reset();
	// Without user_frame, orig_ax is 0, a valid call number, so the number alone could not tell
	// this frame from a real call.
	ASSERT_EQ(0, call(6));
	EXPECT_EQ(-1, nr_);
	EXPECT_EQ(0UL, sp_);
	EXPECT_EQ(0UL, pc_);
	EXPECT_EQ(SENTINEL, args_[0]);
	EXPECT_EQ(1, taskinfo_stack_puts);
}

TEST_F(TaskSyscall, CurrentTaskReadAtOnce)
{
	user_frame(9);
	// Replaces the me_ that reset installed, making the task inspect itself. No wait is made then,
	// but the limit of six arguments still applies.
	this_cpu_write(current_task, t_);
	t_->state = TASK_RUNNING; /* the caller itself is running, and that is fine */
	ASSERT_EQ(0, call(2));
	EXPECT_EQ(9, nr_);
	EXPECT_EQ(1UL, args_[0]);
	EXPECT_EQ(2UL, args_[1]);
	EXPECT_EQ(0, taskinfo_wait_calls);
	EXPECT_EQ(-EINVAL, call(7));
}

} // namespace
