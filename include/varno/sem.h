/*
 * System V semaphores as the rest of the kernel sees them: a task's undo
 * list, shared with CLONE_SYSVSEM, copied at fork and applied at exit
 * (ipc/sem.cpp).
 */
#pragma once
#include <varno/types.h>

struct sem_undo_list;
struct task_struct;

struct sysv_sem {
	struct sem_undo_list *undo_list;
};

#ifdef __cplusplus
extern "C" {
#endif

/* With CLONE_SYSVSEM the child shares the parent's undo list; else it starts with none. */
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
/* Applies and frees the task's adjustments when it was the list's last user. */
void exit_sem(struct task_struct *tsk);

#ifdef __cplusplus
}
#endif

struct sembuf;
struct timespec;

#ifdef __cplusplus
extern "C" {
#endif
long sys_semget(int key, int nsems, int semflg);
long sys_semop(int semid, struct sembuf __user *sops, unsigned nsops);
long sys_semtimedop(int semid, struct sembuf __user *sops, unsigned nsops, const struct timespec __user *timeout);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
#ifdef __cplusplus
}
#endif
