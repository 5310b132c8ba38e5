/*
 * BSD process accounting.
 *
 * acct(name) points the caller's pid namespace at an accounting file; from
 * then on every process that ends appends one 64-byte record (struct
 * acct_v3) to the file of its own namespace and to that of every ancestor
 * namespace that has one, with its ids as each namespace sees them.
 *
 * The state of one namespace (bsd_acct_struct) hangs on the mount of its
 * file by a pin: unmounting the file system, ending the namespace, switching
 * accounting off or to another file all kill the pin, and the killer writes
 * its own record into the old file before the file is closed on the system
 * work queue. Records are written under the state's mutex; readers find the
 * state under RCU and take a reference only while it is not being freed.
 *
 * Writing pauses by itself when the file system's free share falls to
 * acct_parm[1] percent and resumes at acct_parm[0] percent, checked at most
 * every acct_parm[2] seconds.
 */
#include <varno/acct.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_pin.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/lock_guard.h>
#include <varno/mm_space.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/printk.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/cputime.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/statfs.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>

/* [0] resume threshold (% free), [1] suspend threshold (% free), [2] check interval (s). */
int acct_parm[3] = { 4, 2, 30 };

namespace {

enum { RESUME = 0, SUSPEND = 1, ACCT_TIMEOUT = 2 };

struct bsd_acct_struct {
	struct fs_pin pin;
	atomic_long_t count;             /* the namespace's pointer, plus one per writer */
	struct callback_head rcu;
	struct mutex lock;               /* record writes and the shutdown */
	int active;                      /* 1 writing, 0 paused for space */
	unsigned long needcheck;         /* jiffies: the next free-space check */
	struct file *file;
	struct pid_namespace *ns;
	struct work_struct work;         /* the deferred close */
	struct completion done;
};

DEFINE_MUTEX(acct_on_mutex);

bsd_acct_struct *to_acct(struct fs_pin *p) { return container_of(p, bsd_acct_struct, pin); }

/* Paused or writing: the file system's free share, looked at no more often than acct_parm[2] allows. */
int check_free_space(bsd_acct_struct *acct)
{
	struct kstatfs sbuf;

	if (time_is_after_jiffies(acct->needcheck))
		return acct->active;
	/* A failed query keeps the last decision and asks again next time. */
	if (vfs_statfs(&acct->file->f_path, &sbuf))
		return acct->active;

	if (acct->active) {
		u64 suspend = sbuf.f_blocks * (u64)acct_parm[SUSPEND] / 100;
		if (sbuf.f_bavail <= suspend) {
			acct->active = 0;
			pr_info("Process accounting paused\n");
		}
	} else {
		u64 resume = sbuf.f_blocks * (u64)acct_parm[RESUME] / 100;
		if (sbuf.f_bavail >= resume) {
			acct->active = 1;
			pr_info("Process accounting resumed\n");
		}
	}
	acct->needcheck = jiffies + (unsigned long)acct_parm[ACCT_TIMEOUT] * HZ;
	return acct->active;
}

void acct_put(bsd_acct_struct *acct)
{
	if (atomic64_add_return(-1, &acct->count) == 0)
		kfree_rcu(acct, rcu);
}

bool acct_get_not_zero(bsd_acct_struct *acct)
{
	long c = atomic_long_read(&acct->count);
	while (c) {
		long old = atomic_long_cmpxchg(&acct->count, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}

/* The namespace's state, referenced and locked, or nullptr when it has no accounting. */
bsd_acct_struct *acct_get(struct pid_namespace *ns)
{
	for (;;) {
		rcu_read_lock();
		struct fs_pin *pin = AtomicRef(ns->bacct).load(MemoryOrder::Acquire);
		if (!pin) {
			rcu_read_unlock();
			return nullptr;
		}
		bsd_acct_struct *res = to_acct(pin);
		if (!acct_get_not_zero(res)) {
			/* Being freed: the namespace's pointer is about to change. */
			rcu_read_unlock();
			cpu_relax();
			continue;
		}
		rcu_read_unlock();
		mutex_lock(&res->lock);
		if (AtomicRef(ns->bacct).load(MemoryOrder::Acquire) == pin)
			return res;
		mutex_unlock(&res->lock);
		acct_put(res);
	}
}

/* The final flush and release of the file, on the system work queue, in a clean context. */
void close_work(struct work_struct *work)
{
	bsd_acct_struct *acct = container_of(work, bsd_acct_struct, work);
	struct file *file = acct->file;

	if (file->f_op->flush)
		file->f_op->flush(file, nullptr);
	__fput_sync(file);
	complete(&acct->done);
}

void do_acct_process(bsd_acct_struct *acct);

/* Mount going away, namespace ending, accounting switched off or to another file. */
void acct_pin_kill(struct fs_pin *pin)
{
	bsd_acct_struct *acct = to_acct(pin);

	/* Explicit calls: the state may be freed by the acct_put at the end, after the unlock. */
	mutex_lock(&acct->lock);
	do_acct_process(acct);
	schedule_work(&acct->work);
	wait_for_completion(&acct->done);
	struct fs_pin *expected = pin;
	AtomicRef(acct->ns->bacct).compare_exchange(expected, nullptr);
	mutex_unlock(&acct->lock);
	pin_remove(pin);
	acct_put(acct);
}

int acct_on(struct filename *pathname)
{
	auto *acct = static_cast<bsd_acct_struct *>(kzalloc(sizeof(bsd_acct_struct), GFP_KERNEL));
	if (!acct)
		return -ENOMEM;

	struct file *file = file_open_name(pathname, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		kfree(acct);
		return (int)PTR_ERR(file);
	}
	auto fail = [&](int err) {
		kfree(acct);
		filp_close(file, nullptr);
		return err;
	};
	if (!S_ISREG(file_inode(file)->i_mode))
		return fail(-EACCES);
	if (!(file->f_mode & FM_CAN_WRITE))
		return fail(-EIO);

	/*
	 * The file keeps a private clone of its mount: the pin sits on the
	 * mount it was opened on, so unmounting that one ends accounting
	 * instead of being refused as busy.
	 */
	struct vfsmount *internal = mnt_clone_internal(&file->f_path);
	if (IS_ERR(internal))
		return fail((int)PTR_ERR(internal));
	int err = mnt_want_write(internal);
	if (err) {
		mntput(internal);
		return fail(err);
	}
	struct vfsmount *mnt = file->f_path.mnt;
	file->f_path.mnt = internal;

	atomic_long_set(&acct->count, 1);
	init_fs_pin(&acct->pin, acct_pin_kill);
	acct->file = file;
	acct->needcheck = jiffies;
	acct->ns = task_active_pid_ns(current);
	mutex_init(&acct->lock);
	INIT_WORK(&acct->work, close_work);
	init_completion(&acct->done);

	/* Writers that find the new state wait until it is complete. */
	MutexGuard guard(acct->lock);
	pin_insert(&acct->pin, mnt);

	rcu_read_lock();
	struct fs_pin *old = AtomicRef(acct->ns->bacct).exchange(&acct->pin);
	guard.unlock();
	pin_kill(old); /* ends the RCU read section */
	mnt_drop_write(mnt);
	mntput(mnt);
	return 0;
}

/* Values up to 8191 as they are; larger ones in base-8 floating point, the last dropped digit rounding. */
comp_t encode_comp_t_impl(unsigned long value)
{
	constexpr unsigned MANTSIZE = 13, EXPSIZE = 3;
	constexpr unsigned long MAXFRACT = (1UL << MANTSIZE) - 1;
	unsigned exp = 0, rnd = 0;

	while (value > MAXFRACT) {
		rnd = value & (1UL << (EXPSIZE - 1));
		value >>= EXPSIZE;
		exp++;
	}
	if (rnd && (++value > MAXFRACT)) {
		value >>= EXPSIZE;
		exp++;
	}
	return (comp_t)((exp << MANTSIZE) + value);
}

/* Ticks of CPU time, in the record's hundredths of a second. */
u64 ticks_to_ahz(u64 ticks) { return cputime_to_nsecs(ticks) / (NSEC_PER_SEC / AHZ); }

/* The record of the exiting process (current) as the state's namespace and file opener see it. */
void fill_ac(bsd_acct_struct *acct, struct acct_v3 *ac, const struct cred *orig_cred)
{
	struct pacct_struct *pacct = &current->signal->pacct;

	memset(ac, 0, sizeof(*ac));
	strlcpy(ac->ac_comm, current->comm, sizeof(ac->ac_comm));

	u64 elapsed = ktime_get_ns() - current->group_leader->start_time;
	ac->ac_etime = encode_float(elapsed / (NSEC_PER_SEC / AHZ));
	ac->ac_btime = (u32)(get_seconds() - elapsed / NSEC_PER_SEC);
	ac->ac_version = ACCT_VERSION | ACCT_BYTEORDER;

	{
		SpinLockIrq guard(current->sighand->siglock);
		struct tty_struct *tty = current->signal->tty;
		if (tty) {
			dev_t dev = tty_devnum(tty);
			ac->ac_tty = (u16)((MAJOR(dev) << 8) | MINOR(dev));
		}
		ac->ac_utime = encode_comp_t_impl(ticks_to_ahz(pacct->ac_utime));
		ac->ac_stime = encode_comp_t_impl(ticks_to_ahz(pacct->ac_stime));
		ac->ac_mem = encode_comp_t_impl(pacct->ac_mem);
		ac->ac_minflt = encode_comp_t_impl(pacct->ac_minflt);
		ac->ac_majflt = encode_comp_t_impl(pacct->ac_majflt);
		ac->ac_flag = (char)pacct->ac_flag;
		ac->ac_exitcode = (u32)pacct->ac_exitcode;
	}

	struct user_namespace *ns = acct->file->f_cred->user_ns;
	ac->ac_uid = from_kuid_munged(ns, orig_cred->uid);
	ac->ac_gid = from_kgid_munged(ns, orig_cred->gid);
	ac->ac_pid = (u32)task_tgid_nr_ns(current, acct->ns);
	rcu_read_lock();
	ac->ac_ppid = (u32)task_tgid_nr_ns(rcu_dereference(current->real_parent), acct->ns);
	rcu_read_unlock();
}

/* Writes current's record into the state's file; called with the state locked. */
void do_acct_process(bsd_acct_struct *acct)
{
	struct file *file = acct->file;
	struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];

	/* The record goes in whatever the process's own file-size limit. */
	unsigned long flim = fsize->rlim_cur;
	fsize->rlim_cur = RLIM_INFINITY;
	const struct cred *orig_cred = override_creds(file->f_cred);

	if (check_free_space(acct)) {
		struct acct_v3 ac;
		fill_ac(acct, &ac, orig_cred);
		struct super_block *sb = file_inode(file)->i_sb;
		/* A frozen file system loses the record rather than stalling the exit. */
		if (sb_start_write_trylock(sb)) {
			loff_t pos = 0;
			__kernel_write(file, reinterpret_cast<const char *>(&ac), sizeof(ac), &pos);
			sb_end_write(sb);
		}
	}

	fsize->rlim_cur = flim;
	revert_creds(orig_cred);
}

noinline void slow_acct_process(struct pid_namespace *ns)
{
	for (; ns; ns = ns->parent) {
		bsd_acct_struct *acct = acct_get(ns);
		if (acct) {
			do_acct_process(acct);
			mutex_unlock(&acct->lock);
			acct_put(acct);
		}
	}
}

} // namespace

static_assert(sizeof(struct acct_v3) == 64, "the accounting record is 64 bytes");

extern "C" comp_t encode_comp_t(unsigned long value) { return encode_comp_t_impl(value); }

/* The value as an IEEE-754 single, truncated; 0 for 0. */
extern "C" u32 encode_float(u64 value)
{
	if (value == 0)
		return 0;
	unsigned exp = 190;
	while ((s64)value > 0) {
		value <<= 1;
		exp--;
	}
	return (u32)(exp << 23) | (u32)((value >> 40) & 0x7fffffUL);
}

SYSCALL_DEFINE1(acct, const char __user *, name)
{
	if (!capable(CAP_SYS_PACCT))
		return -EPERM;

	if (name) {
		struct filename *tmp = getname(name);
		if (IS_ERR(tmp))
			return PTR_ERR(tmp);
		int error;
		{
			MutexGuard guard(acct_on_mutex);
			error = acct_on(tmp);
		}
		putname(tmp);
		return error;
	}
	rcu_read_lock();
	pin_kill(AtomicRef(task_active_pid_ns(current)->bacct).load(MemoryOrder::Acquire));
	return 0;
}

extern "C" void acct_exit_ns(struct pid_namespace *ns)
{
	rcu_read_lock();
	pin_kill(AtomicRef(ns->bacct).load(MemoryOrder::Acquire));
}

extern "C" void acct_collect(long exitcode, int group_dead)
{
	struct pacct_struct *pacct = &current->signal->pacct;
	unsigned long vsize = 0;

	if (group_dead && current->mm) {
		struct mm_struct *mm = current->mm;
		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			vsize += vma->vm_end - vma->vm_start;
		up_read(&mm->mmap_sem);
		vsize /= 1024;
	}

	/* The siglock, at every exit: its uncontended turns in line. */
	spinlock_t *const siglock = &current->sighand->siglock;
	rt_spin_lock_inline(siglock);
	if (group_dead)
		pacct->ac_mem = vsize;
	if (thread_group_leader(current)) {
		pacct->ac_exitcode = exitcode;
		if (current->flags & PF_FORKNOEXEC)
			pacct->ac_flag |= AFORK;
	}
	if (current->flags & PF_SUPERPRIV)
		pacct->ac_flag |= ASU;
	if (current->flags & PF_DUMPCORE)
		pacct->ac_flag |= ACORE;
	if (current->flags & PF_SIGNALED)
		pacct->ac_flag |= AXSIG;
	pacct->ac_utime += current->utime;
	pacct->ac_stime += current->stime;
	pacct->ac_minflt += current->min_flt;
	pacct->ac_majflt += current->maj_flt;
	rt_spin_unlock_inline(siglock);
}

extern "C" void acct_process(void)
{
	/* Most processes run where nobody accounts: find the first namespace up that does. */
	struct pid_namespace *ns;
	for (ns = task_active_pid_ns(current); ns; ns = ns->parent) {
		if (AtomicRef(ns->bacct).load(MemoryOrder::Relaxed))
			break;
	}
	if (unlikely(ns))
		slow_acct_process(ns);
}
