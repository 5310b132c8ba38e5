/*
 * STAND-IN until signal delivery, the system-call filter and the getcpu
 * system call exist: what the vsyscall emulation asks of them. A forced
 * signal is marked pending in the task's set (it cannot be delivered yet);
 * no task has a filter, so the filter never skips a call.
 */
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/topology.h>
#include <asm/uaccess.h>
#include <asm/vsyscall_internal.h>

constinit int show_unhandled_signals = 1;

extern "C" void do_exit(long code);

extern "C" void vsyscall_force_sig(int sig)
{
	unsigned long s = (unsigned long)(sig - 1);
	current->pending.signal.sig[s / _NSIG_BPW] |= 1UL << (s % _NSIG_BPW);
}

extern "C" void vsyscall_force_sig_fault(int sig, int code, unsigned long addr) { vsyscall_force_sig(sig); }

extern "C" bool vsyscall_signal_pending(int sig) { return sigismember(&current->pending.signal, sig); }

extern "C" int vsyscall_secure_computing(void) { return 0; }

extern "C" void vsyscall_do_exit(long code)
{
	do_exit(code);
	__builtin_unreachable();
}

extern "C" long vsyscall_sys_getcpu(unsigned __user *cpu, unsigned __user *node)
{
	unsigned int c = raw_smp_processor_id();
	unsigned int n = (unsigned int)cpu_to_node((int)c);
	if (cpu && put_user(c, cpu))
		return -EFAULT;
	if (node && put_user(n, node))
		return -EFAULT;
	return 0;
}
