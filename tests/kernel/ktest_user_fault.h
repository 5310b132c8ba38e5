/*
 * A page fault taken as if from user mode, for in-kernel suites that check
 * the signal a user access would get: the fault handler runs on a user
 * frame with the given address, and the signal it queued on the current
 * task is taken off again and returned; signals queued otherwise are taken
 * off the same way.
 */
#pragma once
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/traps.h>

extern "C" void do_page_fault(struct pt_regs *regs, unsigned long error_code);

namespace ktest_mm {

/* Takes a pending sig off the current task: its information (si_signo 0 when none was pending). */
inline struct siginfo take_signal(int sig)
{
	struct siginfo info = {};
	sigset_t others;

	siginitsetinv(&others, sigmask(sig));
	spin_lock_irq(&current->sighand->siglock);
	int got = dequeue_signal(current, &others, &info);
	spin_unlock_irq(&current->sighand->siglock);
	if (got != sig)
		info.si_signo = 0;
	return info;
}

/*
 * A user-mode frame that faulted at address with error (ip and sp at the
 * given user addresses); the signal sig it raised (si_signo 0 when none).
 */
inline struct siginfo fault_from_user(unsigned long address, unsigned long error, unsigned long ip,
				      unsigned long sp, int sig)
{
	struct pt_regs regs = {};

	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	regs.ip = ip;
	regs.sp = sp;
	regs.flags = X86_EFLAGS_IF;
	unsigned long flags = native_save_fl();
	local_irq_disable();
	asm volatile("mov %0, %%cr2" : : "r"(address) : "memory");
	do_page_fault(&regs, error);
	local_irq_restore(flags);

	return take_signal(sig);
}

} // namespace ktest_mm
