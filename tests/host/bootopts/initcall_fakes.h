/*
 * Control of the doubles around do_one_initcall (initcall_fakes.cpp). Plain
 * C types only: included by the kernel-side doubles and by the tests.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Empty blacklist, no symbol names, a stopped clock, preemption count 0, process 1 running. */
void fake_initcall_reset(void);
/* The symbol printer names addr so (the text may carry a " [module]" suffix). */
void fake_add_symbol(void *addr, const char *name);
/* Adds a blacklist entry at the head; the text must outlive the test. */
void fake_blacklist_add(char *name);
/* How far the clock moves between two readings. */
void fake_clock_step(long long ns);
/* The process id of the task running the initcalls. */
void fake_set_current_pid(int pid);
void fake_preempt_add(int n);
int fake_preempt_count(void);
#ifdef __cplusplus
}
#endif
