/*
 * The pure rules of fork and wait (kernel/fork_rules.cpp), kept free of the
 * task record so that they build anywhere.
 */
#pragma once
#include <varno/types.h>

/* Task limits: the largest max_threads, and the smallest a sysctl may set. */
#define MAX_THREADS 0x3fffffff
#define MIN_THREADS 20

#ifdef __cplusplus
extern "C" {
#endif
int fork_max_threads_for(unsigned long ram_pages, u64 max_threads_suggested);
int fork_max_threads_write(int value, unsigned long ram_pages, int *max_threads_out);
unsigned long fork_dump_filter_from(unsigned long value);
int fork_check_clone_flags(unsigned long clone_flags, bool may_create_userns);
int copy_process_check_flags(unsigned long clone_flags, bool caller_is_ns_init);
int wait_check_wait4_options(int options);
int wait_check_waitid_options(int options);
#ifdef __cplusplus
}
#endif
