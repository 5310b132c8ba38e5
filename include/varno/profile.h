/*
 * Kernel profiling (the "profile=" sample buffer, /proc/profile) and the
 * task-exit, task-free and unmap notifier chains (kernel/profile.cpp).
 */
#pragma once
#include <varno/types.h>

#define CPU_PROFILING   1
#define SCHED_PROFILING 2
#define SLEEP_PROFILING 3
#define KVM_PROFILING   4

struct notifier_block;
struct task_struct;

enum profile_type {
	PROFILE_TASK_EXIT,
	PROFILE_MUNMAP,
};

#ifdef __cplusplus
extern "C" {
#endif
/* The profiling type switched on ("profile="), 0 when off. */
extern int prof_on;

int profile_setup(char *str);
int profile_init(void);
int create_proc_profile(void);
/* /proc/irq/prof_cpu_mask, made with the /proc/irq tree. */
void create_prof_cpu_mask(void);
/* A tick of the timer interrupt: a hit at the interrupted kernel address. */
void profile_tick(int type);
/* nr_hits hits of type at the address (scheduler, sleep and KVM paths). */
void profile_hits(int type, void *ip, unsigned int nr_hits);

int profile_event_register(enum profile_type type, struct notifier_block *n);
int profile_event_unregister(enum profile_type type, struct notifier_block *n);
void profile_task_exit(struct task_struct *task);
void profile_munmap(unsigned long addr);
/* 1 when a listener took over freeing the task. */
int profile_handoff_task(struct task_struct *task);
int task_handoff_register(struct notifier_block *n);
int task_handoff_unregister(struct notifier_block *n);
#ifdef __cplusplus
}
#endif

static inline void profile_hit(int type, void *ip)
{
	/* Only while that kind of profiling is on. */
	if (unlikely(prof_on == type))
		profile_hits(type, ip, 1);
}
