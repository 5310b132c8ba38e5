/*
 * The 32-bit entries of the POSIX message-queue calls: the 32-bit
 * attribute, time-out and notification records are converted into native
 * ones in a scratch area below the caller's user stack, and the native
 * calls run on them.
 */
#include "util.h"
#include <varno/compat.h>
#include <varno/mqueue.h>
#include <uapi/varno/mqueue.h>
#include <varno/posix-timers.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <varno/fs.h>

// Lets 32-bit callers use the native queue calls by translating their records first. An entry that
// is given a 32-bit record widens it and places the native form in compat_alloc_user_space memory,
// because the native entries read their arguments from user space themselves. The scratch pointer,
// or NULL when the caller passed none, then goes to the sys_ call. Data travels the other way in
// mq_getsetattr alone, where the native record is read back from the scratch area and narrowed.
struct compat_mq_attr {
	compat_long_t mq_flags;
	compat_long_t mq_maxmsg;
	compat_long_t mq_msgsize;
	compat_long_t mq_curmsgs;
	compat_long_t __reserved[4];
};
static_assert(sizeof(struct compat_mq_attr) == 32);

namespace {

// Zero-extends the 32-bit address, so 0xfffff000 stays 0xfffff000 instead of becoming a
// sign-extended 64-bit address.
void __user *compat_ptr(u32 p)
{
	return reinterpret_cast<void __user *>(static_cast<unsigned long>(p));
}

int get_compat_mq_attr(struct mq_attr *attr, const struct compat_mq_attr __user *uattr)
{
	struct compat_mq_attr a;

	if (copy_from_user(&a, uattr, sizeof(a)))
		return -EFAULT;
	// The whole native record is later copied to user memory, so fields not assigned below must
	// not carry stack bytes.
	memset(attr, 0, sizeof(*attr));
	attr->mq_flags = a.mq_flags;
	attr->mq_maxmsg = a.mq_maxmsg;
	attr->mq_msgsize = a.mq_msgsize;
	attr->mq_curmsgs = a.mq_curmsgs;
	return 0;
}

int put_compat_mq_attr(const struct mq_attr *attr, struct compat_mq_attr __user *uattr)
{
	struct compat_mq_attr a;

	// Keeps stack contents out of __reserved, which goes to the caller with the rest.
	memset(&a, 0, sizeof(a));
	a.mq_flags = (compat_long_t)attr->mq_flags;
	a.mq_maxmsg = (compat_long_t)attr->mq_maxmsg;
	a.mq_msgsize = (compat_long_t)attr->mq_msgsize;
	a.mq_curmsgs = (compat_long_t)attr->mq_curmsgs;
	return copy_to_user(uattr, &a, sizeof(a)) ? -EFAULT : 0;
}

/* The native time-out in the scratch area (NULL for none); -EFAULT on a fault. */
int compat_prepare_timeout(struct timespec __user **p, const struct compat_timespec __user *u)
{
	*p = nullptr;
	if (!u)
		return 0;
	return compat_convert_timespec(p, u);
}

} // namespace

COMPAT_SYSCALL_DEFINE4(mq_open, const char __user *, u_name, int, oflag, u16, mode,
		       struct compat_mq_attr __user *, u_attr)
{
	struct mq_attr attr;
	struct mq_attr __user *p = nullptr;

	/* Without O_CREAT the attributes are not read. */
	if (u_attr && (oflag & O_CREAT)) {
		p = static_cast<struct mq_attr __user *>(compat_alloc_user_space(sizeof(*p)));
		if (!p || get_compat_mq_attr(&attr, u_attr) || copy_to_user(p, &attr, sizeof(attr)))
			return -EFAULT;
	}
	return sys_mq_open(u_name, oflag, mode, p);
}

COMPAT_SYSCALL_DEFINE5(mq_timedsend, int, mqdes, const char __user *, u_msg_ptr, u32, msg_len, u32, msg_prio,
		       const struct compat_timespec __user *, u_abs_timeout)
{
	struct timespec __user *u_ts;

	if (compat_prepare_timeout(&u_ts, u_abs_timeout))
		return -EFAULT;
	return sys_mq_timedsend(mqdes, u_msg_ptr, msg_len, msg_prio, u_ts);
}

COMPAT_SYSCALL_DEFINE5(mq_timedreceive, int, mqdes, char __user *, u_msg_ptr, u32, msg_len,
		       unsigned int __user *, u_msg_prio, const struct compat_timespec __user *, u_abs_timeout)
{
	struct timespec __user *u_ts;

	if (compat_prepare_timeout(&u_ts, u_abs_timeout))
		return -EFAULT;
	return sys_mq_timedreceive(mqdes, u_msg_ptr, msg_len, u_msg_prio, u_ts);
}

COMPAT_SYSCALL_DEFINE2(mq_notify, int, mqdes, const struct compat_sigevent __user *, u_notification)
{
	struct sigevent __user *p = nullptr;

	if (u_notification) {
		struct sigevent n;
		p = static_cast<struct sigevent __user *>(compat_alloc_user_space(sizeof(*p)));
		if (!p || get_compat_sigevent(&n, u_notification))
			return -EFAULT;
		// do_mq_notify reads the cookie through sival_ptr under SIGEV_THREAD, so the full pointer
		// must be valid; the 32-bit value is widened without sign extension.
		if (n.sigev_notify == SIGEV_THREAD)
			n.sigev_value.sival_ptr = compat_ptr((u32)n.sigev_value.sival_int);
		if (copy_to_user(p, &n, sizeof(n)))
			return -EFAULT;
	}
	return sys_mq_notify(mqdes, p);
}

COMPAT_SYSCALL_DEFINE3(mq_getsetattr, int, mqdes, const struct compat_mq_attr __user *, u_mqstat,
		       struct compat_mq_attr __user *, u_omqstat)
{
	struct mq_attr mqstat;
	// One allocation holds both records, p[0] for the new attributes and p[1] for the old ones.
	// Two separate calls could return the same area, as each is computed from the same user stack
	// pointer.
	struct mq_attr __user *p = static_cast<struct mq_attr __user *>(compat_alloc_user_space(2 * sizeof(*p)));
	long ret;

	if (!p)
		return -EFAULT;
	if (u_mqstat) {
		if (get_compat_mq_attr(&mqstat, u_mqstat) || copy_to_user(p, &mqstat, sizeof(mqstat)))
			return -EFAULT;
	}
	ret = sys_mq_getsetattr(mqdes, u_mqstat ? p : nullptr, u_omqstat ? p + 1 : nullptr);
	if (ret)
		return ret;
	// The native call has already run, so a fault here is reported after any new flags took
	// effect.
	if (u_omqstat) {
		if (copy_from_user(&mqstat, p + 1, sizeof(mqstat)) || put_compat_mq_attr(&mqstat, u_omqstat))
			return -EFAULT;
	}
	return 0;
}
