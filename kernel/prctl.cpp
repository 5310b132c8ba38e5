/*
 * prctl: the process's own switches. The security modules see every
 * option first; what they leave (-ENOSYS) is handled here, and an option
 * nobody knows is -EINVAL.
 */
#include <varno/perf_event.h>
#include <varno/cn_proc.h>
#include <varno/sched.h>
#include <varno/trace_events_task.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/personality.h>
#include <uapi/varno/resource.h>
#include <varno/bitops.h>
#include <varno/sched/autogroup.h>
#include <asm/thread_struct.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <uapi/varno/prctl.h>
#include <asm/mpx.h>
#include <varno/sched/coredump.h>
#include <varno/atomic.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/namei.h>
#include <varno/sched/mm.h>
#include <varno/rwsem.h>

DEFINE_TRACE(task_rename);

extern "C" void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	task_lock(tsk);
	trace_task_rename(tsk, buf);
	strscpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
	perf_event_comm(tsk, exec);
}

extern "C" char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	memcpy(buf, tsk->comm, TASK_COMM_LEN);
	task_unlock(tsk);
	return buf;
}

namespace {

long prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	if (arg4 | arg5)
		return -EINVAL;
	switch (arg2) {
	case PR_MCE_KILL_CLEAR:
		if (arg3 != 0)
			return -EINVAL;
		current->flags &= ~PF_MCE_PROCESS;
		return 0;
	case PR_MCE_KILL_SET:
		current->flags |= PF_MCE_PROCESS;
		if (arg3 == PR_MCE_KILL_EARLY)
			current->flags |= PF_MCE_EARLY;
		else if (arg3 == PR_MCE_KILL_LATE)
			current->flags &= ~PF_MCE_EARLY;
		else if (arg3 == PR_MCE_KILL_DEFAULT)
			current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
		else
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

long prctl_mce_kill_get(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	if (arg2 | arg3 | arg4 | arg5)
		return -EINVAL;
	if (current->flags & PF_MCE_PROCESS)
		return (current->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
	return PR_MCE_KILL_DEFAULT;
}

/* The end of the current task's user address space. */
unsigned long task_size(void)
{
	if (!test_thread_flag(TIF_ADDR32))
		return 0x7ffffffff000UL;
	return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
}

constexpr unsigned int AUXV_WORDS = 46;

} // namespace

extern "C" int validate_prctl_map(const struct prctl_mm_map *prctl_map)
{
	unsigned long mmap_max_addr = task_size();
	const u64 addrs[] = { prctl_map->start_code, prctl_map->end_code,  prctl_map->start_data,
			      prctl_map->end_data,   prctl_map->start_brk, prctl_map->brk,
			      prctl_map->start_stack, prctl_map->arg_start, prctl_map->arg_end,
			      prctl_map->env_start,  prctl_map->env_end };

	for (u64 a : addrs) {
		if (a < mmap_min_addr || a >= mmap_max_addr)
			return -EINVAL;
	}
	if (prctl_map->start_code >= prctl_map->end_code || prctl_map->start_data >= prctl_map->end_data ||
	    prctl_map->start_brk > prctl_map->brk || prctl_map->arg_start > prctl_map->arg_end ||
	    prctl_map->env_start > prctl_map->env_end)
		return -EINVAL;
	/* The heap lies after the data. */
	if (prctl_map->start_brk <= prctl_map->end_data || prctl_map->brk <= prctl_map->end_data)
		return -EINVAL;

	unsigned long rlim = task_rlimit_cur(current, RLIMIT_DATA);
	if (rlim != RLIM_INFINITY &&
	    (prctl_map->brk - prctl_map->start_brk) + (prctl_map->end_data - prctl_map->start_data) > rlim)
		return -EINVAL;

	if (prctl_map->auxv_size &&
	    (!prctl_map->auxv || prctl_map->auxv_size > AUXV_WORDS * sizeof(unsigned long)))
		return -EINVAL;

	/* Replacing the executable is for the namespace's own root only. */
	if (prctl_map->exe_fd != (u32)-1) {
		struct user_namespace *ns = current_user_ns();
		const struct cred *cred = current_cred();

		if (!uid_eq(cred->uid, make_kuid(ns, 0)) || !gid_eq(cred->gid, make_kgid(ns, 0)))
			return -EINVAL;
	}
	return 0;
}

namespace {

/*
 * A new executable for the map: the file open at fd, which must be a
 * regular file the caller may execute from a mount that allows it. The
 * executable changes once per map, and not while an area still maps the
 * old one.
 */
long prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
	struct fd exe = fdget(fd);
	if (!exe.file)
		return -EBADF;

	struct inode *inode = file_inode(exe.file);
	long err = -EACCES;
	if (S_ISREG(inode->i_mode) && !path_noexec(&exe.file->f_path))
		err = inode_permission(inode, MAY_EXEC);
	if (!err) {
		struct file *old = get_mm_exe_file(mm);
		if (old) {
			down_read(&mm->mmap_sem);
			for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
				if (vma->vm_file && path_equal(&vma->vm_file->f_path, &old->f_path)) {
					err = -EBUSY;
					break;
				}
			}
			up_read(&mm->mmap_sem);
			fput(old);
		}
	}
	if (!err && test_and_set_bit(MMF_EXE_FILE_CHANGED, &mm->flags))
		err = -EPERM;
	if (!err) {
		get_file(exe.file);
		struct file *old = AtomicRef(mm->exe_file).exchange(exe.file);
		if (old)
			fput(old);
	}
	fdput(exe);
	return err;
}

/* The eleven layout descriptors of a map, in the order of the user record. */
void mm_descriptors_to_map(const struct mm_struct *mm, struct prctl_mm_map *m)
{
	m->start_code = mm->start_code;
	m->end_code = mm->end_code;
	m->start_data = mm->start_data;
	m->end_data = mm->end_data;
	m->start_brk = mm->start_brk;
	m->brk = mm->brk;
	m->start_stack = mm->start_stack;
	m->arg_start = mm->arg_start;
	m->arg_end = mm->arg_end;
	m->env_start = mm->env_start;
	m->env_end = mm->env_end;
}

void map_to_mm_descriptors(const struct prctl_mm_map *m, struct mm_struct *mm)
{
	mm->start_code = m->start_code;
	mm->end_code = m->end_code;
	mm->start_data = m->start_data;
	mm->end_data = m->end_data;
	mm->start_brk = m->start_brk;
	mm->brk = m->brk;
	mm->start_stack = m->start_stack;
	mm->arg_start = m->arg_start;
	mm->arg_end = m->arg_end;
	mm->env_start = m->env_start;
	mm->env_end = m->env_end;
}

/* The whole layout at once (and the auxiliary vector and executable with it), or the record's size. */
long prctl_set_mm_map(int opt, const void __user *addr, unsigned long data_size)
{
	struct prctl_mm_map prctl_map = {};
	unsigned long user_auxv[AUXV_WORDS] = {};
	struct mm_struct *mm = current->mm;
	int error;

	if (opt == PR_SET_MM_MAP_SIZE)
		return put_user((unsigned int)sizeof(prctl_map),
				static_cast<unsigned int __user *>(const_cast<void *>(addr)));
	if (data_size != sizeof(prctl_map))
		return -EINVAL;
	if (copy_from_user(&prctl_map, addr, sizeof(prctl_map)))
		return -EFAULT;
	error = validate_prctl_map(&prctl_map);
	if (error)
		return error;
	if (prctl_map.auxv_size) {
		if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(prctl_map.auxv),
				   prctl_map.auxv_size))
			return -EFAULT;
		/* The vector always ends with a null entry. */
		user_auxv[AUXV_WORDS - 2] = 0;
		user_auxv[AUXV_WORDS - 1] = 0;
	}
	if (!mm)
		return -EINVAL;
	if (prctl_map.exe_fd != (u32)-1) {
		long err = prctl_set_mm_exe_file(mm, prctl_map.exe_fd);
		if (err)
			return err;
	}
	/* Stored as given: the descriptors are not checked against the areas. */
	down_write(&mm->mmap_sem);
	map_to_mm_descriptors(&prctl_map, mm);
	if (prctl_map.auxv_size)
		memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
	up_write(&mm->mmap_sem);
	return 0;
}

/* A new auxiliary vector of len bytes, as /proc shows it. */
long prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long user_auxv[AUXV_WORDS];

	if (len > sizeof(user_auxv))
		return -EINVAL;
	if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(addr), len))
		return -EFAULT;
	/* The vector always ends with a null entry. */
	user_auxv[AUXV_WORDS - 2] = 0;
	user_auxv[AUXV_WORDS - 1] = 0;
	task_lock(current);
	memcpy(mm->saved_auxv, user_auxv, len);
	task_unlock(current);
	return 0;
}

long prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
		return -EINVAL;
	if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
		return prctl_set_mm_map(opt, reinterpret_cast<const void __user *>(addr), arg4);
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;
	if (opt == PR_SET_MM_EXE_FILE)
		return prctl_set_mm_exe_file(mm, (unsigned int)addr);
	if (opt == PR_SET_MM_AUXV)
		return prctl_set_auxv(mm, addr, arg4);
	if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_ENV_END)
		return -EINVAL;
	if (addr >= task_size() || addr < mmap_min_addr)
		return -EINVAL;

	struct prctl_mm_map prctl_map = {};
	long error = 0;

	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	mm_descriptors_to_map(mm, &prctl_map);
	prctl_map.exe_fd = (u32)-1;
	u64 *const field[] = {
		nullptr,
		&prctl_map.start_code, &prctl_map.end_code, &prctl_map.start_data, &prctl_map.end_data,
		&prctl_map.start_stack, &prctl_map.start_brk, &prctl_map.brk, &prctl_map.arg_start,
		&prctl_map.arg_end, &prctl_map.env_start, &prctl_map.env_end,
	};
	*field[opt] = addr;
	if (validate_prctl_map(&prctl_map))
		error = -EINVAL;
	/* The stack, argument and environment bounds must lie in (or below) an area. */
	else if (!vma && (opt == PR_SET_MM_START_STACK || opt >= PR_SET_MM_ARG_START))
		error = -EFAULT;
	else
		map_to_mm_descriptors(&prctl_map, mm);
	up_write(&mm->mmap_sem);
	return error;
}

/*
 * Makes the caller a child subreaper, or no longer one. Processes forked
 * before it became one were not told at fork that an ancestor now adopts
 * orphans, and their exits would hand orphans straight to the namespace's
 * reaper: they get what fork gives a later child, until every process whose
 * parent is a subreaper, or has one above it, says so. A namespace's reaper
 * is left out: orphans below it never leave its namespace. Under
 * tasklist_lock, which orders every writer of the two bits.
 */
void set_child_subreaper(struct task_struct *me, bool on)
{
	struct task_struct *p;
	bool changed;

	write_lock_irq(&tasklist_lock);
	me->signal->is_child_subreaper = on;
	while (on) {
		changed = false;
		for_each_process(p) {
			struct signal_struct *ps = p->real_parent->signal;

			if (p->signal->has_child_subreaper || !(ps->is_child_subreaper || ps->has_child_subreaper) ||
			    is_child_reaper(task_pid(p)))
				continue;
			p->signal->has_child_subreaper = 1;
			changed = true;
		}
		if (!changed)
			break;
	}
	write_unlock_irq(&tasklist_lock);
}

} // namespace

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	struct task_struct *me = current;
	unsigned char comm[TASK_COMM_LEN];
	long error;

	error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > _NSIG)
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, reinterpret_cast<int __user *>(arg2));
		break;
	case PR_GET_TIMING:
		error = PR_TIMING_STATISTICAL;
		break;
	case PR_SET_TIMING:
		if (arg2 != PR_TIMING_STATISTICAL)
			error = -EINVAL;
		break;
	case PR_SET_NAME: {
		long n = strncpy_from_user(reinterpret_cast<char *>(comm), reinterpret_cast<const char __user *>(arg2),
					   sizeof(comm) - 1);
		if (n < 0)
			return -EFAULT;
		comm[sizeof(comm) - 1] = 0;
		comm[n] = 0;
		__set_task_comm(me, reinterpret_cast<char *>(comm), false);
		proc_comm_connector(me);
		break;
	}
	case PR_GET_NAME:
		get_task_comm(reinterpret_cast<char *>(comm), me);
		if (copy_to_user(reinterpret_cast<char __user *>(arg2), comm, sizeof(comm)))
			return -EFAULT;
		break;
	case PR_GET_SECCOMP:
		error = prctl_get_seccomp();
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, reinterpret_cast<char __user *>(arg3));
		break;
	case PR_GET_TSC:
		error = get_tsc_mode(arg2);
		break;
	case PR_SET_TSC:
		error = set_tsc_mode((unsigned int)arg2);
		break;
	case PR_SET_TIMERSLACK:
		if (arg2 == 0)
			me->timer_slack_ns = me->default_timer_slack_ns;
		else
			me->timer_slack_ns = arg2;
		break;
	case PR_GET_TIMERSLACK:
		error = (long)me->timer_slack_ns;
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
		error = perf_event_task_disable();
		break;
	case PR_TASK_PERF_EVENTS_ENABLE:
		error = perf_event_task_enable();
		break;
	case PR_MCE_KILL:
		error = prctl_mce_kill(arg2, arg3, arg4, arg5);
		break;
	case PR_MCE_KILL_GET:
		error = prctl_mce_kill_get(arg2, arg3, arg4, arg5);
		break;
	case PR_SET_CHILD_SUBREAPER:
		set_child_subreaper(me, arg2 != 0);
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user((int)me->signal->is_child_subreaper, reinterpret_cast<int __user *>(arg2));
		break;
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		task_set_no_new_privs(me);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return task_no_new_privs(me) ? 1 : 0;
	case PR_GET_TID_ADDRESS:
		error = put_user(me->clear_child_tid, reinterpret_cast<int *__user *>(arg2));
		break;
	case PR_MPX_ENABLE_MANAGEMENT:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = mpx_enable_management();
		break;
	case PR_MPX_DISABLE_MANAGEMENT:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = mpx_disable_management();
		break;
	case PR_SET_MM:
		error = prctl_set_mm((int)arg2, arg3, arg4, arg5);
		break;
	case PR_GET_DUMPABLE:
		error = me->mm ? get_dumpable(me->mm) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER) {
			error = -EINVAL;
			break;
		}
		if (me->mm)
			set_dumpable(me->mm, (int)arg2);
		break;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		if (down_write_killable(&me->mm->mmap_sem))
			return -EINTR;
		if (arg2)
			me->mm->def_flags |= VM_NOHUGEPAGE;
		else
			me->mm->def_flags &= ~VM_NOHUGEPAGE;
		up_write(&me->mm->mmap_sem);
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm && (me->mm->def_flags & VM_NOHUGEPAGE) ? 1 : 0;
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}
