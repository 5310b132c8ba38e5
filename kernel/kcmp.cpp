/*
 * kcmp: do two tasks share a kernel resource? Pointers are compared only
 * after a keyed, one-to-one scrambling, so the ordering is stable and
 * consistent while revealing nothing about kernel addresses.
 */
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/pid.h>
#include <varno/fdtable.h>
#include <varno/sched/task.h>
#include <varno/rcupdate.h>
#include <varno/mutex.h>
#include <varno/random.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/ptrace.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>

enum kcmp_type {
	KCMP_FILE,
	KCMP_VM,
	KCMP_FILES,
	KCMP_FS,
	KCMP_SIGHAND,
	KCMP_IO,
	KCMP_SYSVSEM,
	KCMP_TYPES,
};

namespace {

/* Per kind: the mask and the (odd) multiplier of the scrambling. */
constinit unsigned long cookies[KCMP_TYPES][2];

long kptr_obfuscate(long v, int type)
{
	return (long)(((unsigned long)v ^ cookies[type][0]) * cookies[type][1]);
}

/* 0 equal, 1 first < second, 2 first > second. */
int kcmp_ptr(const void *v1, const void *v2, enum kcmp_type type)
{
	long t1 = kptr_obfuscate((long)v1, type);
	long t2 = kptr_obfuscate((long)v2, type);
	return (t1 < t2) | ((t1 > t2) << 1);
}

/* Takes the two tasks' exec mutexes in address order, the same mutex once. */
int kcmp_lock(struct mutex *m1, struct mutex *m2)
{
	int err;

	if (m2 > m1) {
		struct mutex *t = m1;
		m1 = m2;
		m2 = t;
	}
	err = mutex_lock_killable(m1);
	if (!err && m1 != m2) {
		err = mutex_lock_killable(m2);
		if (err)
			mutex_unlock(m1);
	}
	return err;
}

void kcmp_unlock(struct mutex *m1, struct mutex *m2)
{
	if (m2 != m1)
		mutex_unlock(m2);
	mutex_unlock(m1);
}

} // namespace

extern "C" {

/* No reference is taken: the pointer is only compared, never followed. */
struct file *get_file_raw_ptr(struct task_struct *task, unsigned int idx)
{
	struct file *file = nullptr;

	task_lock(task);
	rcu_read_lock();
	if (task->files)
		file = fcheck_files(task->files, idx);
	rcu_read_unlock();
	task_unlock(task);
	return file;
}

} // extern "C"

SYSCALL_DEFINE5(kcmp, pid_t, pid1, pid_t, pid2, int, type, unsigned long, idx1, unsigned long, idx2)
{
	struct task_struct *task1, *task2;
	int ret;

	rcu_read_lock();
	task1 = find_task_by_vpid(pid1);
	task2 = find_task_by_vpid(pid2);
	if (!task1 || !task2) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task1);
	get_task_struct(task2);
	rcu_read_unlock();

	ret = kcmp_lock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
	if (ret)
		goto err;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ_REALCREDS) ||
	    !ptrace_may_access(task2, PTRACE_MODE_READ_REALCREDS)) {
		ret = -EPERM;
		goto err_unlock;
	}

	switch (type) {
	case KCMP_FILE: {
		/* An index past any table is not open: cut to 32 bits it would name a low descriptor. */
		struct file *filp1 = idx1 <= UINT_MAX ? get_file_raw_ptr(task1, (unsigned int)idx1) : nullptr;
		struct file *filp2 = idx2 <= UINT_MAX ? get_file_raw_ptr(task2, (unsigned int)idx2) : nullptr;
		if (filp1 && filp2)
			ret = kcmp_ptr(filp1, filp2, KCMP_FILE);
		else
			ret = -EBADF;
		break;
	}
	case KCMP_VM:
		ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
		break;
	case KCMP_FILES:
		ret = kcmp_ptr(task1->files, task2->files, KCMP_FILES);
		break;
	case KCMP_FS:
		ret = kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
		break;
	case KCMP_IO:
		ret = kcmp_ptr(task1->io_context, task2->io_context, KCMP_IO);
		break;
	case KCMP_SYSVSEM:
		/* Two tasks that never used SEM_UNDO both have none and compare equal. */
		ret = kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
		break;
	default:
		ret = -EINVAL;
		break;
	}

err_unlock:
	kcmp_unlock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
err:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}

static int __init kcmp_cookies_init(void)
{
	get_random_bytes(cookies, sizeof(cookies));
	for (auto &c : cookies)
		c[1] |= (~(~0UL >> 1)) | 1;
	return 0;
}
arch_initcall(kcmp_cookies_init);
