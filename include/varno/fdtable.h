/*
 * Descriptor tables: the numbers a task's system calls name its open files
 * by. A table is shared by the tasks cloned with CLONE_FILES and copied by
 * fork; lookups read it under RCU without its lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/file.h>

struct file;
struct task_struct;

/* Slots of the table embedded in every files_struct: one bitmap word. */
#define NR_OPEN_DEFAULT 64

/* Descriptors flags: O_CLOEXEC marks a descriptor closed at exec. */
#define FD_CLOEXEC_FLAG 0x80000

struct fdtable {
	unsigned int max_fds;		/* a multiple of 64, at least 64 */
	struct file **fd;
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	unsigned long *full_fds_bits;	/* bit w: word w of open_fds is all ones */
	struct callback_head rcu;
};

struct files_struct {
	atomic_t count;
	bool resize_in_progress;
	wait_queue_head_t resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	spinlock_t file_lock;
	unsigned int next_fd;		/* every descriptor below it is allocated */
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct files_struct init_files;
extern unsigned int sysctl_nr_open;
#ifdef __cplusplus
}
#endif
#define sysctl_nr_open_min 64U
#define sysctl_nr_open_max 2147483584U

static inline struct fdtable *files_fdtable(struct files_struct *files)
{
	return READ_ONCE(files->fdt);
}

/*
 * A branch-free bound for index < size: all ones when it holds, else zero,
 * so the slot read below cannot be steered past the array even by a
 * mispredicted bounds check.
 */
static inline unsigned long fd_index_mask(unsigned long index, unsigned long size)
{
	unsigned long mask;

	asm volatile("cmp %1,%2; sbb %0,%0;" : "=r"(mask) : "g"(size), "r"(index) : "cc");
	return mask;
}

/* The file installed at fd, or NULL; under RCU or file_lock. */
static inline struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);

	if (fd < fdt->max_fds) {
		fd &= (unsigned int)fd_index_mask(fd, fdt->max_fds);
		return READ_ONCE(fdt->fd[fd]);
	}
	return nullptr;
}

#ifdef __cplusplus
extern "C" {
#endif
int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
void do_close_on_exec(struct files_struct *files);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
int replace_fd(unsigned fd, struct file *file, unsigned flags);
int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
	       const void *p);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
/* Fork: CLONE_FILES shares the table, anything else copies it. */
int copy_files(unsigned long clone_flags, struct task_struct *tsk);
/* With CLONE_FILES: a private copy of the caller's table when it is shared (else *new_fdp stays NULL). */
int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp);
/* The caller's table made private; the shared one it had is returned in *displaced (or NULL). */
int unshare_files(struct files_struct **displaced);
/* Installs new_fd as the caller's table; the old one is returned for the caller to drop. */
struct files_struct *install_files_struct(struct files_struct *new_fd);
/* The tables' slab cache, made with the other process caches. */
void files_cache_init(void);
/* Closes a file on behalf of the table id (its flush, locks and the reference); filp_close is the open-file code's. */
int filp_close(struct file *filp, void *id);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_close(unsigned int fd);
#ifdef __cplusplus
}
#endif
