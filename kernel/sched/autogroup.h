/* The scheduler's side of automatic session groups (autogroup.cpp). */
#pragma once

struct task_struct;
struct task_group;

#ifdef __cplusplus
extern "C" {
#endif
void autogroup_init(struct task_struct *init_task);
void autogroup_free(struct task_group *tg);
bool task_wants_autogroup(struct task_struct *p, struct task_group *tg);
/* The group a task runs in: its session's instead of the root group, while the switch is on. */
struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg);
int autogroup_path(struct task_group *tg, char *buf, int buflen);
#ifdef __cplusplus
}
#endif
