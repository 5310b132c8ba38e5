/*
 * Looking at another task's registers from the kernel side.
 */
#pragma once
#include <varno/types.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
/*
 * The system call target is blocked in: its number in *callno (-1 when it
 * is in none), the first maxargs (at most 6) arguments in args, its user
 * stack pointer and instruction pointer. 0, -EINVAL for maxargs above 6, or
 * -EAGAIN when target is running or ran while being looked at.
 */
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
			 unsigned int maxargs, unsigned long *sp, unsigned long *pc);
#ifdef __cplusplus
}
#endif
