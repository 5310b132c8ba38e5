/*
 * Automatic session groups: every session's fair tasks share the processor
 * as one group while the switch is on and the cpu controller leaves them in
 * the root group (kernel/sched/autogroup.cpp).
 */
#pragma once

struct task_struct;
struct signal_struct;
struct seq_file;

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int sysctl_sched_autogroup_enabled;

void sched_autogroup_create_attach(struct task_struct *p);
void sched_autogroup_detach(struct task_struct *p);
void sched_autogroup_fork(struct signal_struct *sig);
void sched_autogroup_exit(struct signal_struct *sig);
void sched_autogroup_exit_task(struct task_struct *p);

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m);
int proc_sched_autogroup_set_nice(struct task_struct *p, int nice);
#ifdef __cplusplus
}
#endif
