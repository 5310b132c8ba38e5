/*
 * The pure rules of fork and wait (kernel/fork_rules.cpp; the clone-flag
 * checks every fork makes and the option checks every wait makes are in
 * line here), kept free of the task record so that they build anywhere.
 */
#pragma once
#include <varno/types.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>

/* Task limits: the largest max_threads, and the smallest a sysctl may set. */
#define MAX_THREADS 0x3fffffff
#define MIN_THREADS 20

#ifdef __cplusplus
extern "C" {
#endif
int fork_max_threads_for(unsigned long ram_pages, u64 max_threads_suggested);
int fork_max_threads_write(int value, unsigned long ram_pages, int *max_threads_out);
unsigned long fork_dump_filter_from(unsigned long value);
#ifdef __cplusplus
}
#endif

/* The flag rules of clone, in the order the errors are reported. */
static inline int fork_check_clone_flags(unsigned long clone_flags, bool may_create_userns)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_NEWUSER) && !may_create_userns)
		return -EPERM;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	return 0;
}

/* The first process of a pid namespace is its child reaper: it must not leave its parent. */
static inline int copy_process_check_flags(unsigned long clone_flags, bool caller_is_ns_init)
{
	if ((clone_flags & CLONE_PARENT) && caller_is_ns_init)
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
		return -EINVAL;
	return 0;
}

/* The options wait4 accepts. */
static inline int wait_check_wait4_options(int options)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	return 0;
}

/* The options waitid accepts; it must ask for at least one kind of event. */
static inline int wait_check_waitid_options(int options)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	return 0;
}
