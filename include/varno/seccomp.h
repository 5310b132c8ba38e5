/*
 * System-call filtering: a task's mode and newest filter (kept in the
 * task), and the calls of the entry path, prctl, fork, release and ptrace.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <uapi/varno/seccomp.h>

struct seccomp_filter;
struct task_struct;

/* Changed only under the thread group's siglock; read without locks at entry. */
struct seccomp {
	int mode;
	struct seccomp_filter *filter;
};

#ifdef __cplusplus
extern "C" {
#endif
/* 0 to run the call, -1 to skip it (its result is already in the registers). */
int __secure_computing(const struct seccomp_data *sd);
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long seccomp_mode, char __user *filter);
long sys_seccomp(unsigned int op, unsigned int flags, const char __user *uargs);
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);
/* At fork, under the parent's siglock: the child shares the parent's mode and filters. */
void copy_seccomp(struct task_struct *p);
long seccomp_get_filter(struct task_struct *task, unsigned long filter_off, void __user *data);
#ifdef __cplusplus
}
#endif
