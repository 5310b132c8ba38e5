/*
 * The 32-bit entry points of asynchronous I/O. Control blocks and events
 * have one layout for both kinds of caller; what differs is the width of
 * the context identifier (the ring's address, below 4 GiB for a 32-bit
 * process), the timeout record and the array of control-block pointers.
 */
#include <varno/aio.h>
#include <varno/compat.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include "aio_internal.h"

namespace {

/* One page of native pointers. */
constexpr int MAX_AIO_SUBMITS = (int)(PAGE_SIZE / sizeof(struct iocb *));

} // namespace

COMPAT_SYSCALL_DEFINE2(io_setup, unsigned, nr_reqs, u32 __user *, ctx32p)
{
	u32 ctx64;
	long ret = get_user(ctx64, ctx32p);
	if (ret)
		return ret;
	if (unlikely(ctx64 || nr_reqs == 0))
		return -EINVAL;

	struct kioctx *ioctx = ioctx_alloc(nr_reqs);
	ret = PTR_ERR(ioctx);
	if (!IS_ERR(ioctx)) {
		/* Only the low half is kept: the ring of a 32-bit process lies below 4 GiB. */
		ret = put_user((u32)ioctx->user_id, ctx32p);
		if (ret)
			kill_ioctx(current->mm, ioctx, nullptr);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE5(io_getevents, u32, ctx_id, s32, min_nr, s32, nr, struct io_event __user *, events,
		       struct compat_timespec __user *, timeout)
{
	struct timespec __user *ut = nullptr;

	if (timeout) {
		struct timespec t;
		if (compat_get_timespec(&t, timeout))
			return -EFAULT;
		ut = static_cast<struct timespec __user *>(compat_alloc_user_space(sizeof(*ut)));
		if (!ut || copy_to_user(ut, &t, sizeof(t)))
			return -EFAULT;
	}
	return sys_io_getevents(ctx_id, min_nr, nr, events, ut);
}

COMPAT_SYSCALL_DEFINE3(io_submit, u32, ctx_id, int, nr, u32 __user *, iocb)
{
	if (unlikely(nr < 0))
		return -EINVAL;
	if (nr > MAX_AIO_SUBMITS)
		nr = MAX_AIO_SUBMITS;

	auto __user *iocb64 = static_cast<struct iocb __user *__user *>(
		compat_alloc_user_space((unsigned long)nr * sizeof(struct iocb __user *)));
	if (!iocb64)
		return -EFAULT;
	for (int i = 0; i < nr; i++) {
		u32 uptr;
		if (get_user(uptr, iocb + i))
			return -EFAULT;
		if (put_user(reinterpret_cast<struct iocb __user *>((unsigned long)uptr), iocb64 + i))
			return -EFAULT;
	}
	return do_io_submit(ctx_id, nr, iocb64, true);
}
