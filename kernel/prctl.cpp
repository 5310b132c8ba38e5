/*
 * prctl: the process's own switches. The security modules see every
 * option first; what they leave (-ENOSYS) is handled here, and an option
 * nobody knows is -EINVAL.
 */
#include <varno/sched.h>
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
#include <varno/process_standin.h>
#include <asm/thread_struct.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <uapi/varno/prctl.h>
#include <asm/mpx.h>
#include <varno/sched/coredump.h>

extern "C" void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	task_lock(tsk);
	strscpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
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
 * FIXME: the executable, the descriptors and saved_auxv live in the
 * address space, which does not exist yet: once the record is checked,
 * nothing can be stored, and no descriptor is ever open.
 */
long prctl_set_mm_map(int opt, const void __user *addr, unsigned long data_size)
{
	struct prctl_mm_map prctl_map = {};
	unsigned long user_auxv[AUXV_WORDS] = {};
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
	if (prctl_map.exe_fd != (u32)-1)
		return -EBADF;
	return -EINVAL;
}

long prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
		return -EINVAL;
	if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
		return prctl_set_mm_map(opt, reinterpret_cast<const void __user *>(addr), arg4);
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (opt == PR_SET_MM_EXE_FILE)
		return -EBADF; /* no descriptor is open yet: see prctl_set_mm_map */
	if (opt == PR_SET_MM_AUXV) {
		unsigned long user_auxv[AUXV_WORDS];

		if (arg4 > sizeof(user_auxv))
			return -EINVAL;
		if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(addr), arg4))
			return -EFAULT;
		/* FIXME: copy into the address space's saved_auxv once it exists. */
		return -EINVAL;
	}
	if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_ENV_END)
		return -EINVAL;
	if (addr >= task_size() || addr < mmap_min_addr)
		return -EINVAL;
	/* FIXME: replace the descriptor in the address space once it exists. */
	return -EINVAL;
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
	case PR_SET_SECCOMP:
		/* Secure computing is not configured in this system. */
		error = -EINVAL;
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
	case PR_TASK_PERF_EVENTS_ENABLE:
		/* Performance events are not configured in this system. */
		error = -EINVAL;
		break;
	case PR_MCE_KILL:
		error = prctl_mce_kill(arg2, arg3, arg4, arg5);
		break;
	case PR_MCE_KILL_GET:
		error = prctl_mce_kill_get(arg2, arg3, arg4, arg5);
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = arg2 != 0;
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
	/* FIXME: the huge-page switches, once transparent huge pages exist. */
	default:
		error = -EINVAL;
		break;
	}
	return error;
}
