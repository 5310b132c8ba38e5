/*
 * User-mode helpers. A request is started by a work item on the unbound
 * system work queue: the worker creates a kernel thread, which resets its
 * signals and priority, takes fresh kernel credentials limited by the
 * helper capability sets and executes the program. The caller waits for
 * nothing, for the exec, or for the program's exit.
 *
 * Ownership of a request passes with one atomic exchange of its
 * completion pointer: whichever side finds it already NULL frees it.
 */
#include <varno/umh.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

extern "C" {
enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
}

static DEFINE_SPINLOCK(umh_sysctl_lock);
static DECLARE_RWSEM(umhelper_sem);
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static constinit atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

/* How long disabling waits for running helpers: 5 seconds. */
#define RUNNING_HELPERS_TIMEOUT (5 * HZ)

static void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

/* The helper side is done with the request: tell the waiter, or free it if nobody waits any more. */
static void umh_complete(struct subprocess_info *sub_info)
{
	struct completion *comp = AtomicRef(sub_info->complete).exchange(nullptr, MemoryOrder::AcqRel);

	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(sub_info);
}

/* The helper thread: becomes the program, or exits reporting why it could not. */
static int call_usermodehelper_exec_async(void *data)
{
	auto *sub_info = static_cast<struct subprocess_info *>(data);
	struct cred *new_cred;
	int retval;

	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	spin_unlock_irq(&current->sighand->siglock);

	/* The worker may run at a raised priority; the program must not inherit it. */
	set_user_nice(current, 0);

	retval = -ENOMEM;
	new_cred = prepare_kernel_cred(current);
	if (!new_cred)
		goto out;

	spin_lock(&umh_sysctl_lock);
	new_cred->cap_bset = cap_intersect(usermodehelper_bset, new_cred->cap_bset);
	new_cred->cap_inheritable = cap_intersect(usermodehelper_inheritable, new_cred->cap_inheritable);
	spin_unlock(&umh_sysctl_lock);

	if (sub_info->init) {
		retval = sub_info->init(sub_info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}

	commit_creds(new_cred);
	retval = do_execve(getname_kernel(sub_info->path), (const char *const *)sub_info->argv,
			   (const char *const *)sub_info->envp);
out:
	sub_info->retval = retval;
	/* For a wait until exit the worker completes the request once the program is reaped. */
	if (!(sub_info->wait & UMH_WAIT_PROC))
		umh_complete(sub_info);
	if (!retval)
		return 0; /* into the program */
	do_exit(0);
}

/* Waiting for the program's exit: the worker is its parent and collects the status. */
static void call_usermodehelper_exec_sync(struct subprocess_info *sub_info)
{
	kernel_sigaction(SIGCHLD, SIG_DFL);
	pid_t pid = kernel_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
	} else {
		int ret = -ECHILD;
		mm_segment_t old_fs = get_fs();

		set_fs(KERNEL_DS);
		kernel_wait4(pid, (int *)&ret, 0, nullptr);
		set_fs(old_fs);
		/* A zero status keeps what the helper thread reported (its exec failure exits with 0). */
		if (ret)
			sub_info->retval = ret;
	}
	kernel_sigaction(SIGCHLD, SIG_IGN);
	umh_complete(sub_info);
}

static void call_usermodehelper_exec_work(struct work_struct *work)
{
	struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);

	if (sub_info->wait & UMH_WAIT_PROC) {
		call_usermodehelper_exec_sync(sub_info);
	} else {
		/* The worker's parent adopts the thread and reaps it; nobody waits for it. */
		pid_t pid = kernel_thread(call_usermodehelper_exec_async, sub_info, CLONE_PARENT | SIGCHLD);
		if (pid < 0) {
			sub_info->retval = pid;
			umh_complete(sub_info);
		}
	}
}

extern "C" struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
							     gfp_t gfp_mask,
							     int (*init)(struct subprocess_info *info,
									 struct cred *new_cred),
							     void (*cleanup)(struct subprocess_info *info),
							     void *data)
{
	auto *sub_info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
	if (!sub_info)
		return nullptr;

	INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->init = init;
	sub_info->cleanup = cleanup;
	sub_info->data = data;
	return sub_info;
}
EXPORT_SYMBOL(call_usermodehelper_setup);

static void helper_lock(void)
{
	atomic_inc(&running_helpers);
}

static void helper_unlock(void)
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

extern "C" int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;

	if (!sub_info->path) {
		call_usermodehelper_freeinfo(sub_info);
		return -EINVAL;
	}
	helper_lock();
	if (usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}

	sub_info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
	sub_info->wait = wait;

	queue_work(system_unbound_wq, &sub_info->work);
	if (wait == UMH_NO_WAIT) /* the helper side frees the request */
		goto unlock;

	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_killable(&done);
		if (!retval)
			goto wait_done;

		/* Killed: hand the request over, unless the helper side is completing it right now. */
		if (AtomicRef(sub_info->complete).exchange(nullptr, MemoryOrder::AcqRel))
			goto unlock;
		/* fall through: it has our completion and will signal it */
	}

	wait_for_completion(&done);
wait_done:
	retval = sub_info->retval;
out:
	call_usermodehelper_freeinfo(sub_info);
unlock:
	helper_unlock();
	return retval;
}
EXPORT_SYMBOL(call_usermodehelper_exec);

extern "C" int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);

	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}
EXPORT_SYMBOL(call_usermodehelper);

/* ---- the switch ---- */

extern "C" int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!READ_ONCE(usermodehelper_disabled))
			break;

		up_read(&umhelper_sem);
		if (READ_ONCE(usermodehelper_disabled) == UMH_DISABLED) {
			ret = -EAGAIN;
			break;
		}
		schedule();
		try_to_freeze();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}
EXPORT_SYMBOL_GPL(usermodehelper_read_trylock);

extern "C" long usermodehelper_read_lock_wait(long timeout)
{
	DEFINE_WAIT(wait);

	if (timeout < 0)
		return -EINVAL;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(usermodehelper_disabled))
			break;

		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}
EXPORT_SYMBOL_GPL(usermodehelper_read_lock_wait);

extern "C" void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}
EXPORT_SYMBOL_GPL(usermodehelper_read_unlock);

extern "C" void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	WRITE_ONCE(usermodehelper_disabled, depth);
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

extern "C" int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;

	down_write(&umhelper_sem);
	WRITE_ONCE(usermodehelper_disabled, depth);
	up_write(&umhelper_sem);

	/*
	 * New callers now see the switch; wait for those already past it. The
	 * counter is read before the wait so that a helper entering after the
	 * switch (and failing) does not keep us waiting.
	 */
	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				       RUNNING_HELPERS_TIMEOUT);
	if (left)
		return 0;

	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

/* ---- the capability-set files ---- */

extern "C" int usermodehelper_cap_access(int which, int write, unsigned long values[2])
{
	kernel_cap_t *cap = which == 0 ? &usermodehelper_bset : &usermodehelper_inheritable;

	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;

	if (!write) {
		spin_lock(&umh_sysctl_lock);
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
			values[i] = cap->cap[i];
		spin_unlock(&umh_sysctl_lock);
		return 0;
	}

	kernel_cap_t new_cap;
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		new_cap.cap[i] = (u32)values[i];

	/* A write can only take capabilities away. */
	spin_lock(&umh_sysctl_lock);
	*cap = cap_intersect(*cap, new_cap);
	spin_unlock(&umh_sysctl_lock);
	return 0;
}

extern "C" int proc_cap_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	int which = table->data == &usermodehelper_bset ? 0 : 1;
	unsigned long values[_KERNEL_CAPABILITY_U32S];

	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	int err = usermodehelper_cap_access(which, 0, values);
	if (err)
		return err;

	struct ctl_table row = *table;
	row.data = values;
	row.maxlen = sizeof(values);
	row.extra1 = row.extra2 = nullptr;
	err = proc_doulongvec_minmax(&row, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	return usermodehelper_cap_access(which, 1, values);
}
