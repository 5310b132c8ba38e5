/*
 * Process accounting: one record per ending process, appended to the
 * accounting file of its pid namespace and of every ancestor namespace that
 * has one (kernel/acct.cpp).
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/acct.h>

struct pid_namespace;

#ifdef __cplusplus
extern "C" {
#endif

/* The sysctl "acct": [0] resume at this % free, [1] pause at this % free, [2] check interval (s). */
extern int acct_parm[3];

/* acct(name): switch the caller's pid namespace to that file, or accounting off (name null). */
long sys_acct(const char __user *name);

/* Exit, for every exiting thread: adds the thread's figures to its process's totals. */
void acct_collect(long exitcode, int group_dead);
/* Exit, for the last thread of a process: writes its records. */
void acct_process(void);
/* A pid namespace ends: its accounting is switched off. */
void acct_exit_ns(struct pid_namespace *ns);

/* The encodings of the record's numbers (exposed for their tests). */
comp_t encode_comp_t(unsigned long value);
u32 encode_float(u64 value);

#ifdef __cplusplus
}
#endif
