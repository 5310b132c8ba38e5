/*
 * STAND-IN for remote access to a task's memory, until address spaces of
 * their own exist: every task runs in the one kernel address space, so the
 * task's memory is read and written in place, with fault protection.
 */
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/ptrace.h>

extern "C" int access_process_vm(struct task_struct *, unsigned long addr, void *buf, int len,
				 unsigned int gup_flags)
{
	if (len <= 0)
		return 0;

	/* Byte by byte, so that a partial access reports how far it got. */
	int done = 0;
	for (; done < len; done++) {
		long ret;

		if (gup_flags & FOLL_WRITE)
			ret = probe_kernel_write((void *)(addr + (unsigned long)done), (u8 *)buf + done, 1);
		else
			ret = probe_kernel_read((u8 *)buf + done, (const void *)(addr + (unsigned long)done), 1);
		if (ret)
			break;
	}
	return done;
}
