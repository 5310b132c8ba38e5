/*
 * Robust futex lists: the locks a thread holds, listed in its own memory,
 * are marked owner-died and one waiter of each is woken when it exits.
 */
#include "futex_internal.h"
#include <varno/ptrace.h>

/* Marks a futex the dying task holds owner-died and wakes one waiter: 0, or -1 to end the walk. */
extern "C" int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi)
{
	u32 uval, nval, mval;

retry:
	if (get_user(uval, uaddr))
		return -1;
	if ((uval & FUTEX_WORD_TID_MASK) != (u32)task_pid_vnr(curr))
		return 0;

	mval = (uval & FUTEX_WORD_WAITERS) | FUTEX_WORD_OWNER_DIED;
	if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
		if (fault_in_user_writeable(uaddr))
			return -1;
		goto retry;
	}
	if (nval != uval)
		goto retry;

	/* PI futexes are handed over by exit_pi_state_list. */
	if (!pi && (uval & FUTEX_WORD_WAITERS))
		futex_wake(uaddr, FUTEX_FL_SHARED, 1, FUTEX_BITSET_ANY);
	return 0;
}

/* Reads a list pointer and splits off its PI flag. */
static int fetch_robust_entry(struct robust_list __user **entry, struct robust_list __user *__user *head,
			      unsigned int *pi)
{
	unsigned long uentry;

	if (get_user(uentry, (unsigned long __user *)head))
		return -EFAULT;
	*entry = (struct robust_list __user *)(uentry & ~1UL);
	*pi = uentry & 1;
	return 0;
}

extern "C" void exit_robust_list(struct task_struct *curr)
{
	struct robust_list_head __user *head = curr->robust_list;
	struct robust_list __user *entry, *next_entry, *pending;
	unsigned int limit = ROBUST_LIST_MAX_ENTRIES, pi, pip, next_pi = 0;
	long futex_offset;
	int rc;

	if (!futex_cmpxchg_enabled)
		return;

	if (fetch_robust_entry(&entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
		return;

	next_entry = nullptr;
	while (entry != &head->list) {
		/* The next pointer first: the lock may be freed once it is released. */
		rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
		if (entry != pending)
			if (handle_futex_death((u32 __user *)((unsigned long)entry + (unsigned long)futex_offset),
					       curr, (int)pi))
				return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
	}

	if (pending)
		handle_futex_death((u32 __user *)((unsigned long)pending + (unsigned long)futex_offset), curr,
				   (int)pip);
}

static int compat_fetch_robust_entry(u32 *uentry, u32 *entry, u32 __user *head, unsigned int *pi)
{
	if (get_user(*uentry, head))
		return -EFAULT;
	*entry = *uentry & ~1u;
	*pi = *uentry & 1;
	return 0;
}

/* The 32-bit lists: 32-bit pointers, and the word's address wraps at 4 GiB. */
extern "C" void compat_exit_robust_list(struct task_struct *curr)
{
	struct compat_robust_list_head __user *head = curr->compat_robust_list;
	u32 entry, next_entry, pending, uentry, next_uentry, upending;
	unsigned int limit = ROBUST_LIST_MAX_ENTRIES, pi, pip, next_pi = 0;
	u32 head_addr = (u32)(unsigned long)&head->list;
	s32 futex_offset;
	int rc;

	if (!futex_cmpxchg_enabled)
		return;

	if (compat_fetch_robust_entry(&uentry, &entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (compat_fetch_robust_entry(&upending, &pending, &head->list_op_pending, &pip))
		return;

	next_entry = 0;
	while (entry != head_addr) {
		rc = compat_fetch_robust_entry(&next_uentry, &next_entry,
					       (u32 __user *)(unsigned long)entry, &next_pi);
		if (entry != pending) {
			u32 uaddr = entry + (u32)futex_offset;

			if (handle_futex_death((u32 __user *)(unsigned long)uaddr, curr, (int)pi))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
	}

	if (pending) {
		u32 uaddr = pending + (u32)futex_offset;

		handle_futex_death((u32 __user *)(unsigned long)uaddr, curr, (int)pip);
	}
}

extern "C" void futex_mm_release(struct task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

SYSCALL_DEFINE2(set_robust_list, struct robust_list_head __user *, head, size_t, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

/* The task whose robust list the caller asks for (under RCU), or an error pointer. */
static struct task_struct *robust_list_task(int pid)
{
	struct task_struct *p;

	if (!pid)
		return current;
	p = find_task_by_vpid(pid);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ESRCH);
	if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS))
		return (struct task_struct *)ERR_PTR(-EPERM);
	return p;
}

/*
 * What get_robust_list and its compat form share: the head that pid's
 * task (0: the caller) registered in member, when the caller may see it.
 */
template <typename Head>
static long robust_list_head_of(int pid, Head __user *task_struct::*member, Head __user **head)
{
	struct task_struct *p;

	if (!futex_cmpxchg_enabled)
		return -ENOSYS;

	rcu_read_lock();
	p = robust_list_task(pid);
	if (IS_ERR(p)) {
		rcu_read_unlock();
		return PTR_ERR(p);
	}
	*head = p->*member;
	rcu_read_unlock();
	return 0;
}

SYSCALL_DEFINE3(get_robust_list, int, pid, struct robust_list_head __user *__user *, head_ptr,
		size_t __user *, len_ptr)
{
	struct robust_list_head __user *head;
	long ret = robust_list_head_of(pid, &task_struct::robust_list, &head);

	if (ret)
		return ret;
	if (put_user(sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr);
}

COMPAT_SYSCALL_DEFINE2(set_robust_list, struct compat_robust_list_head __user *, head, u32, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->compat_robust_list = head;
	return 0;
}

COMPAT_SYSCALL_DEFINE3(get_robust_list, int, pid, u32 __user *, head_ptr, u32 __user *, len_ptr)
{
	struct compat_robust_list_head __user *head;
	long ret = robust_list_head_of(pid, &task_struct::compat_robust_list, &head);

	if (ret)
		return ret;
	if (put_user((u32)sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user((u32)(unsigned long)head, head_ptr);
}

