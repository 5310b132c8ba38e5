/*
 * STAND-IN until address spaces and the 32-bit vDSO exist: the fast 32-bit
 * entries return to one landing address for every task, set by whoever runs
 * 32-bit user code (today only the in-kernel suites' user-mode harness).
 */
#include <varno/sched.h>
#include <asm/entry_common.h>

unsigned long vdso32_standin_landing;

extern "C" unsigned long vdso32_int80_landing_pad(struct task_struct *task)
{
	(void)task;
	return READ_ONCE(vdso32_standin_landing);
}
