/*
 * Reading the system call another task is blocked in, for process
 * inspection. The registers are read while the task is off the processor;
 * a task that ran in between may have changed them, so the caller is told
 * to try again instead of getting a torn set.
 */
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_struct.h>

namespace {

/* Pins target's kernel stack unless it is already being freed. */
bool pin_task_stack(struct task_struct *target)
{
	int v = atomic_read(&target->stack_refcount);

	while (v) {
		const int seen = atomic_cmpxchg(&target->stack_refcount, v, v + 1);
		if (seen == v)
			return true;
		v = seen;
	}
	return false;
}

void not_in_syscall(long *callno, unsigned long *sp, unsigned long *pc)
{
	*sp = 0;
	*pc = 0;
	*callno = -1;
}

int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6],
		    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	if (!pin_task_stack(target)) {
		not_in_syscall(callno, sp, pc);
		return 0;
	}
	if (!READ_ONCE(target->stack)) {
		put_task_stack(target);
		not_in_syscall(callno, sp, pc);
		return 0;
	}

	/* The user frame sits at the stack top; without a recorded top there is none. */
	if (!READ_ONCE(target->thread.sp0)) {
		put_task_stack(target);
		return -EAGAIN;
	}
	const struct pt_regs *regs = task_pt_regs(target);

	/*
	 * A kernel thread never entered from user mode: its frame is the
	 * zeroed one fork left, which would read as system call 0. It is in
	 * no system call.
	 */
	if (!user_mode(regs)) {
		put_task_stack(target);
		not_in_syscall(callno, sp, pc);
		return 0;
	}

	*sp = regs->sp;
	*pc = instruction_pointer(regs);
	*callno = syscall_get_nr(target, regs);
	if (*callno != -1L && maxargs > 0)
		syscall_get_arguments(target, regs, maxargs, args);

	put_task_stack(target);
	return 0;
}

} // namespace

extern "C" int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
				    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	if (maxargs > SYSCALL_MAX_ARGS)
		return -EINVAL;

	if (target == current)
		return collect_syscall(target, callno, args, maxargs, sp, pc);

	const long state = READ_ONCE(target->state);
	if (unlikely(!state))
		return -EAGAIN;

	/* Equal switch counts around the read prove the task stayed off the processor. */
	const unsigned long ncsw = wait_task_inactive(target, state);
	if (unlikely(!ncsw) || unlikely(collect_syscall(target, callno, args, maxargs, sp, pc)) ||
	    unlikely(wait_task_inactive(target, state) != ncsw))
		return -EAGAIN;

	return 0;
}
