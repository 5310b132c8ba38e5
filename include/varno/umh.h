/*
 * User-mode helpers: programs the kernel starts on its own behalf (module
 * loading, core-dump handlers), each as a child of a kernel thread that a
 * work item on the unbound system work queue creates.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/workqueue.h>
#include <varno/capability.h>

struct cred;
struct completion;
struct file;

/* Wait modes of call_usermodehelper_exec. */
#define UMH_NO_WAIT   0 /* do not wait at all */
#define UMH_WAIT_EXEC 1 /* wait until the program has been executed */
#define UMH_WAIT_PROC 2 /* wait until the program has exited */
#define UMH_KILLABLE  4 /* the waiter may be killed */

/* The helper switch (usermodehelper_disabled). */
enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

#ifdef __cplusplus
extern "C" {
#endif

extern enum umh_disable_depth usermodehelper_disabled;
extern kernel_cap_t usermodehelper_bset;
extern kernel_cap_t usermodehelper_inheritable;

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

int __usermodehelper_disable(enum umh_disable_depth depth);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);

/*
 * The two capability sets given to helpers, as two words, low 32 bits
 * first; a write can only remove. which: 0 the bounding set, 1 the
 * inheritable set. For writes, values holds the two words written; for
 * reads it receives them. 0 or -EPERM.
 */
int usermodehelper_cap_access(int which, int write, unsigned long values[2]);

/*
 * The files "bset" and "inheritable" of /proc/sys/kernel/usermodehelper
 * (the row's data is usermodehelper_bset or usermodehelper_inheritable):
 * the set as two unsigned numbers.
 */
struct ctl_table;
int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

#ifdef __cplusplus
}
#endif

static inline int usermodehelper_disable(void)
{
	return __usermodehelper_disable(UMH_DISABLED);
}

static inline void usermodehelper_enable(void)
{
	__usermodehelper_set_disable_depth(UMH_ENABLED);
}
