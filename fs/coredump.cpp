/*
 * Core dumps: when a signal whose default action dumps core kills a
 * process, the thread that took it stops every other user of the address
 * space, names the target from core_pattern (a file, or the standard input
 * of a helper program for a "|" pattern), opens it safely and hands it to
 * the binary format's core writer, which writes through the dump_*
 * primitives below.
 */
#include <varno/audit.h>
#include <varno/coredump.h>
#include <varno/binfmts.h>
#include <varno/umh.h>
#include <varno/atomic.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fcntl.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/freezer.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kernel.h>
#include <varno/mm_space.h>
#include <varno/namei.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/coredump.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/utsname.h>
#include <uapi/varno/resource.h>

extern "C" {
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
unsigned int core_name_size = CORENAME_MAX_SIZE;
}

/* Pipe dumps between the limit check and the close of the pipe. */
static constinit atomic_t core_dump_count = ATOMIC_INIT(0);

/* ---- the name ---- */

static int expand_corename(struct core_name *cn, int size)
{
	char *corename = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);

	if (!corename)
		return -ENOMEM;
	if ((unsigned int)size > core_name_size) /* racy, but a lost update only changes the next start size */
		core_name_size = (unsigned int)size;
	cn->size = (int)ksize(corename);
	cn->corename = corename;
	return 0;
}

static __printf(2, 0) int cn_vprintf(struct core_name *cn, const char *fmt, va_list arg)
{
	for (;;) {
		int free = cn->size - cn->used;
		va_list arg_copy;

		va_copy(arg_copy, arg);
		int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, arg_copy);
		va_end(arg_copy);
		if (need < free) {
			cn->used += need;
			return 0;
		}
		if (expand_corename(cn, cn->size + need - free + 1))
			return -ENOMEM;
	}
}

static __printf(2, 3) int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list arg;

	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	return ret;
}

/* One component that must not become a path step of its own: "." and ".." are defused, "/" becomes "!". */
static __printf(2, 3) int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list arg;

	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);

	if (ret == 0) {
		int n = cn->used - cur;
		if ((n == 1 && cn->corename[cur] == '.') ||
		    (n == 2 && cn->corename[cur] == '.' && cn->corename[cur + 1] == '.'))
			cn->corename[cur] = '!';
		if (n == 0)
			ret = cn_printf(cn, "!");
	}
	for (; cur < cn->used; ++cur) {
		if (cn->corename[cur] == '/')
			cn->corename[cur] = '!';
	}
	return ret;
}

static int cn_print_exe_file(struct core_name *cn)
{
	struct file *exe_file = get_mm_exe_file(current->mm);

	if (!exe_file)
		return cn_esc_printf(cn, "%s (path unknown)", current->comm);

	char *pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	int ret;
	if (!pathbuf) {
		ret = -ENOMEM;
		goto put_exe_file;
	}
	{
		char *path = file_path(exe_file, pathbuf, PATH_MAX);
		if (IS_ERR(path)) {
			ret = (int)PTR_ERR(path);
			goto free_buf;
		}
		ret = cn_esc_printf(cn, "%s", path);
	}
free_buf:
	kfree(pathbuf);
put_exe_file:
	fput(exe_file);
	return ret;
}

extern "C" int format_corename(struct core_name *cn, struct coredump_params *cprm)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	const bool ispipe = (*pat_ptr == '|');
	bool pid_in_pattern = false;
	int err = 0;

	cn->used = 0;
	cn->nsplits = 0;
	cn->corename = nullptr;
	if (expand_corename(cn, (int)READ_ONCE(core_name_size)))
		return -ENOMEM;
	cn->corename[0] = '\0';

	if (ispipe)
		++pat_ptr;

	while (*pat_ptr) {
		if (*pat_ptr != '%') {
			if (ispipe && *pat_ptr == ' ' && cn->nsplits < CORENAME_MAX_SIZE)
				cn->splits[cn->nsplits++] = cn->used;
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0: /* a lone '%' at the end ends the name */
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'P':
				err = cn_printf(cn, "%d", task_tgid_nr(current));
				break;
			case 'p':
				pid_in_pattern = true;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", task_pid_nr(current));
				break;
			case 'u':
				err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & ((1UL << MMF_DUMPABLE_BITS) - 1)));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_sem);
				err = cn_esc_printf(cn, "%s", utsname()->nodename);
				up_read(&uts_sem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->comm);
				break;
			case 'E':
				err = cn_print_exe_file(cn);
				break;
			case 'c':
				err = cn_printf(cn, "%lu", task_rlimit_cur(current, RLIMIT_CORE));
				break;
			default: /* an unknown specifier vanishes */
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}
out:
	/* Keep core files of different processes apart unless the pattern already does. */
	if (!ispipe && !pid_in_pattern && core_uses_pid) {
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
		if (err)
			return err;
	}
	return ispipe ? 1 : 0;
}

extern "C" char **cn_helper_argv(const struct core_name *cn, int *argc)
{
	const size_t len = (size_t)cn->used + 1;
	const size_t vec = sizeof(char *) * (size_t)(cn->nsplits + 2);
	char **argv = (char **)kmalloc(vec + len, GFP_KERNEL);

	if (!argv)
		return nullptr;
	char *text = (char *)argv + vec;
	memcpy(text, cn->corename, len);
	for (int i = 0; i < cn->nsplits; i++)
		text[cn->splits[i]] = '\0';

	int n = 0;
	for (size_t at = 0; at < len; at += strlen(text + at) + 1)
		if (text[at])
			argv[n++] = text + at;
	argv[n] = nullptr;
	if (argc)
		*argc = n;
	return argv;
}

/* ---- stopping the other users of the address space ---- */

static int zap_process(struct task_struct *start, int exit_code, unsigned int flags)
{
	struct task_struct *t;
	int nr = 0;

	start->signal->flags = SIGNAL_GROUP_COREDUMP | flags;
	start->signal->group_exit_code = exit_code;
	start->signal->group_stop_count = 0;

	for_each_thread(start, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t != current && t->mm) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, true);
			nr++;
		}
	}
	return nr;
}

static int zap_threads(struct task_struct *tsk, struct mm_struct *mm, struct core_state *core_state, int exit_code)
{
	int nr = -EAGAIN;

	spin_lock_irq(&tsk->sighand->siglock);
	if (!signal_group_exit(tsk->signal)) {
		mm->core_state = core_state;
		tsk->signal->group_exit_task = tsk;
		nr = zap_process(tsk, exit_code, 0);
		clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(nr < 0))
		return nr;

	tsk->flags |= PF_DUMPCORE;
	if (atomic_read(&mm->mm_users) == nr + 1)
		goto done;

	/* Other processes share the address space (CLONE_VM without CLONE_THREAD). */
	rcu_read_lock();
	{
		struct task_struct *g, *p;
		for_each_process(g) {
			if (g == tsk->group_leader)
				continue;
			if (g->flags & PF_KTHREAD)
				continue;
			for_each_thread(g, p) {
				if (unlikely(!p->mm))
					continue;
				if (unlikely(p->mm == mm)) {
					unsigned long flags;
					if (lock_task_sighand(p, &flags)) {
						nr += zap_process(p, exit_code, SIGNAL_GROUP_EXIT);
						unlock_task_sighand(p, &flags);
					}
				}
				break;
			}
		}
	}
	rcu_read_unlock();
done:
	atomic_set(&core_state->nr_threads, nr);
	return nr;
}

static int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	int core_waiters = -EBUSY;

	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	if (!mm->core_state)
		core_waiters = zap_threads(tsk, mm, core_state, exit_code);
	up_write(&mm->mmap_sem);

	if (core_waiters > 0) {
		freezer_do_not_count();
		wait_for_completion(&core_state->startup);
		freezer_count();
		/* Each parked thread's registers must be in memory before the writer reads them. */
		for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
			wait_task_inactive(ptr->task, 0);
	}
	return core_waiters;
}

extern "C" void coredump_check_in(struct core_state *core_state)
{
	struct core_thread self;

	self.task = current;
	self.next = AtomicRef(core_state->dumper.next).exchange(&self);
	if (atomic_dec_and_test(&core_state->nr_threads))
		complete(&core_state->startup);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(self.task))
			break;
		freezer_do_not_count();
		schedule();
		freezer_count();
	}
	__set_current_state(TASK_RUNNING);
}

static void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !__fatal_signal_pending(current))
		current->signal->group_exit_code |= 0x80;
	current->signal->group_exit_task = nullptr;
	current->signal->flags = SIGNAL_GROUP_EXIT;
	spin_unlock_irq(&current->sighand->siglock);

	struct core_thread *next = mm->core_state->dumper.next;
	struct core_thread *curr;
	while ((curr = next) != nullptr) {
		next = curr->next;
		struct task_struct *task = curr->task;
		/* After the store the parked thread may return and its core_thread is gone. */
		smp_mb();
		WRITE_ONCE(curr->task, nullptr);
		wake_up_process(task);
	}
	mm->core_state = nullptr;
}

static bool dump_interrupted(void)
{
	return signal_pending(current);
}

/* The dumper waits until the helper has closed its end of the pipe. */
static void wait_for_dump_helpers(struct file *file)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;

	pipe_lock(pipe);
	pipe->readers++;
	pipe->writers--;
	wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	pipe_unlock(pipe);

	/* Interrupted by a signal: what the helper then sees of the pipe is not promised. */
	wait_event_interruptible(pipe->wait, READ_ONCE(pipe->readers) == 1);

	pipe_lock(pipe);
	pipe->readers--;
	pipe->writers++;
	pipe_unlock(pipe);
}

/*
 * Runs in the helper's new thread before it executes the program: the read
 * end of a new pipe becomes its standard input, the write end the dump's
 * target, and a crash of the helper itself is not dumped through a pipe.
 */
static int umh_pipe_setup(struct subprocess_info *info, struct cred *new_cred)
{
	struct file *files[2];
	auto *cp = static_cast<struct coredump_params *>(info->data);

	int err = create_pipe_files(files, 0);
	if (err)
		return err;
	cp->file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	SpinLockIrq guard(current->sighand->siglock);
	current->signal->rlim[RLIMIT_CORE].rlim_cur = 1;
	current->signal->rlim[RLIMIT_CORE].rlim_max = 1;
	return err;
}

/* A file target: create it and check that it is the plain file this dump may write. */
static struct file *open_core_file(const char *name, bool need_suid_safe)
{
	const int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
	struct file *file;

	if (!need_suid_safe) {
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		(void)do_unlinkat(AT_FDCWD, (const char __user *)name);
		set_fs(old_fs);
		file = filp_open(name, open_flags, 0600);
	} else {
		/* From the initial task's root, so that a changed root cannot redirect the dump. */
		struct path root;
		task_lock(&init_task);
		get_fs_root(init_task.fs, &root);
		task_unlock(&init_task);
		file = file_open_root(root.dentry, root.mnt, name, open_flags, 0600);
		path_put(&root);
	}
	if (IS_ERR(file))
		return file;

	struct inode *inode = file_inode(file);
	if (inode->i_nlink > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(inode->i_mode) ||
	    !uid_eq(inode->i_uid, current_fsuid()) || (inode->i_mode & 0677) != 0600 ||
	    !(file->f_mode & FM_CAN_WRITE) || do_truncate(file->f_path.dentry, 0, 0, file)) {
		filp_close(file, nullptr);
		return (struct file *)ERR_PTR(-EPERM);
	}
	return file;
}

extern "C" void do_coredump(const struct siginfo *siginfo)
{
	struct core_state core_state;
	struct core_name cn;
	struct mm_struct *mm = current->mm;
	struct varno_binfmt *binfmt;
	const struct cred *old_cred;
	struct cred *cred;
	bool ispipe = false;
	bool need_suid_safe = false;
	bool core_dumped = false;
	struct files_struct *displaced;
	struct coredump_params cprm = {
		.siginfo = siginfo,
		.regs = current_pt_regs(),
		.file = nullptr,
		.limit = task_rlimit_cur(current, RLIMIT_CORE),
		.mm_flags = 0,
		.written = 0,
		.pos = 0,
	};

	audit_core_dumps(siginfo->si_signo);

	/* A task without an address space (a kernel thread taking a signal) has nothing to dump. */
	if (!mm)
		return;
	/* One copy of the flags for every decision of this dump. */
	cprm.mm_flags = mm->flags;
	binfmt = mm->binfmt;
	if (!binfmt || !binfmt->core_dump)
		return;
	if (!(cprm.mm_flags & ((1UL << MMF_DUMPABLE_BITS) - 1)))
		return;

	cred = prepare_creds();
	if (!cred)
		return;
	/* A root-only dump: written as root, and only to a pipe or an absolute path. */
	if ((cprm.mm_flags & ((1UL << MMF_DUMPABLE_BITS) - 1)) == SUID_DUMP_ROOT) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}

	if (coredump_wait(siginfo->si_signo, &core_state) < 0)
		goto fail_creds;

	old_cred = override_creds(cred);

	{
		int r = format_corename(&cn, &cprm);
		if (r < 0) {
			pr_warn("format_corename failed\n");
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		ispipe = r == 1;
	}

	if (ispipe) {
		if (cprm.limit == 1) {
			/* A helper started for an earlier dump crashed: no helper for the helper. */
			pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), current->comm);
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		cprm.limit = RLIM_INFINITY;

		int dump_count = atomic_inc_return(&core_dump_count);
		if (core_pipe_limit && (unsigned int)dump_count > core_pipe_limit) {
			pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->comm);
			pr_warn("Skipping core dump\n");
			goto fail_dropcount;
		}

		int helper_argc;
		char **helper_argv = cn_helper_argv(&cn, &helper_argc);
		if (!helper_argv) {
			pr_warn("%s failed to allocate memory\n", "do_coredump");
			goto fail_dropcount;
		}
		int retval = -EINVAL; /* a pattern of "|" alone names no program */
		if (helper_argc > 0) {
			retval = -ENOMEM;
			struct subprocess_info *sub_info = call_usermodehelper_setup(
				helper_argv[0], helper_argv, nullptr, GFP_KERNEL, umh_pipe_setup, nullptr, &cprm);
			if (sub_info)
				retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
		}
		kfree(helper_argv);
		if (retval) {
			pr_info("Core dump to |%s pipe failed\n", cn.corename);
			goto close_fail;
		}
	} else {
		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;
		if (need_suid_safe && cn.corename[0] != '/') {
			pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(current),
				current->comm);
			pr_warn("Skipping core dump\n");
			goto fail_unlock;
		}
		struct file *file = open_core_file(cn.corename, need_suid_safe);
		if (IS_ERR(file))
			goto fail_unlock;
		cprm.file = file;
	}

	/* The writer must not share the descriptor table with anybody. */
	if (unshare_files(&displaced))
		goto close_fail;
	if (displaced)
		put_files_struct(displaced);

	if (!dump_interrupted()) {
		struct super_block *sb = nullptr;
		if (S_ISREG(file_inode(cprm.file)->i_mode)) {
			sb = file_inode(cprm.file)->i_sb;
			sb_start_write(sb);
		}
		core_dumped = binfmt->core_dump(&cprm) != 0;
		if (sb)
			sb_end_write(sb);
	}
	if (ispipe && core_pipe_limit)
		wait_for_dump_helpers(cprm.file);
close_fail:
	if (cprm.file)
		filp_close(cprm.file, nullptr);
fail_dropcount:
	if (ispipe)
		atomic_dec(&core_dump_count);
fail_unlock:
	kfree(cn.corename);
	coredump_finish(mm, core_dumped);
	revert_creds(old_cred);
fail_creds:
	put_cred(cred);
}

/* ---- the writers' output ---- */

extern "C" int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;

	if ((unsigned long)cprm->written + (unsigned long)nr > cprm->limit)
		return 0;
	while (nr) {
		if (dump_interrupted())
			return 0;
		ssize_t n = __kernel_write(file, (const char *)addr, (size_t)nr, &pos);
		if (n <= 0)
			return 0;
		file->f_pos = pos;
		cprm->written += n;
		cprm->pos += n;
		nr -= (int)n;
		addr = (const char *)addr + n;
	}
	return 1;
}
EXPORT_SYMBOL(dump_emit);

static constinit const char zero_page_for_dump[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE))) = {};

extern "C" int dump_skip(struct coredump_params *cprm, size_t nr)
{
	struct file *file = cprm->file;

	if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
		if (dump_interrupted() || file->f_op->llseek(file, (loff_t)nr, SEEK_CUR) < 0)
			return 0;
		cprm->pos += (s64)nr;
		return 1;
	}
	while (nr > PAGE_SIZE) {
		if (!dump_emit(cprm, zero_page_for_dump, PAGE_SIZE))
			return 0;
		nr -= PAGE_SIZE;
	}
	return dump_emit(cprm, zero_page_for_dump, (int)nr);
}
EXPORT_SYMBOL(dump_skip);

extern "C" int dump_align(struct coredump_params *cprm, int align)
{
	if (align <= 0 || (align & (align - 1)))
		return 0;
	unsigned int mod = (unsigned int)cprm->pos & (unsigned int)(align - 1);
	return mod ? dump_skip(cprm, (size_t)align - mod) : 1;
}
EXPORT_SYMBOL(dump_align);

extern "C" void dump_truncate(struct coredump_params *cprm)
{
	struct file *file = cprm->file;

	if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
		loff_t offset = file->f_op->llseek(file, 0, SEEK_CUR);
		if (offset >= 0 && READ_ONCE(file_inode(file)->i_size) < offset)
			do_truncate(file->f_path.dentry, offset, 0, file);
	}
}
EXPORT_SYMBOL(dump_truncate);
