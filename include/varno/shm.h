/*
 * System V shared memory as the rest of the kernel sees it: the segments a
 * task created (orphaned or destroyed at its exit) and the test for an
 * attach file of a huge-page segment (ipc/shm.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct task_struct;
struct file;

struct sysv_shm {
	struct list_head shm_clist;   /* segments this task created, most recent first */
};

#ifdef __cplusplus
extern "C" {
#endif

void exit_shm(struct task_struct *task);
bool is_file_shm_hugepages(struct file *file);
/* Attaches segment shmid; the address goes to *raddr. */
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);

#ifdef __cplusplus
}
#endif

struct shmid64_ds;

#ifdef __cplusplus
extern "C" {
#endif
long sys_shmget(int key, size_t size, int shmflg);
long sys_shmat(int shmid, char __user *shmaddr, int shmflg);
long sys_shmdt(char __user *shmaddr);
long sys_shmctl(int shmid, int cmd, struct shmid64_ds __user *buf);
#ifdef __cplusplus
}
#endif
