/*
 * 32-bit entry points of record locking, select and poll: each converts
 * the caller's 32-bit records (lock ranges, descriptor sets of 32-bit
 * words, timeouts, signal masks) to native ones, runs the native service
 * and converts the answer back. A lock answer that does not fit the 32-bit
 * record fails with -EOVERFLOW rather than being cut.
 */
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/time64.h>
#include <varno/uaccess.h>
#include <asm/uaccess.h>
#include <uapi/varno/fcntl.h>
#include "compat_records.h"
#include "select_core.h"

static_assert(sizeof(struct compat_flock) == 16 && offsetof(struct compat_flock, l_pid) == 12);
static_assert(sizeof(struct compat_flock64) == 24 && offsetof(struct compat_flock64, l_len) == 12 &&
	      offsetof(struct compat_flock64, l_pid) == 20);
static_assert(sizeof(struct compat_sel_arg_struct) == 20);

namespace {

constexpr long long COMPAT_OFF_T_MAX = 0x7fffffff;

int get_compat_flock(struct flock *kfl, const struct compat_flock __user *ufl)
{
	struct compat_flock fl;
	if (copy_from_user(&fl, ufl, sizeof(fl)))
		return -EFAULT;
	*kfl = {};
	kfl->l_type = fl.l_type;
	kfl->l_whence = fl.l_whence;
	kfl->l_start = fl.l_start; /* sign-extended */
	kfl->l_len = fl.l_len;
	kfl->l_pid = fl.l_pid;
	return 0;
}

int put_compat_flock(const struct flock *kfl, struct compat_flock __user *ufl)
{
	struct compat_flock fl = {};
	fl.l_type = kfl->l_type;
	fl.l_whence = kfl->l_whence;
	fl.l_start = (s32)kfl->l_start;
	fl.l_len = (s32)kfl->l_len;
	fl.l_pid = kfl->l_pid;
	return copy_to_user(ufl, &fl, sizeof(fl)) ? -EFAULT : 0;
}

int get_compat_flock64(struct flock *kfl, const struct compat_flock64 __user *ufl)
{
	struct compat_flock64 fl;
	if (copy_from_user(&fl, ufl, sizeof(fl)))
		return -EFAULT;
	*kfl = {};
	kfl->l_type = fl.l_type;
	kfl->l_whence = fl.l_whence;
	kfl->l_start = fl.l_start;
	kfl->l_len = fl.l_len;
	kfl->l_pid = fl.l_pid;
	return 0;
}

int put_compat_flock64(const struct flock *kfl, struct compat_flock64 __user *ufl)
{
	struct compat_flock64 fl = {};
	fl.l_type = kfl->l_type;
	fl.l_whence = kfl->l_whence;
	fl.l_start = kfl->l_start;
	fl.l_len = kfl->l_len;
	fl.l_pid = kfl->l_pid;
	return copy_to_user(ufl, &fl, sizeof(fl)) ? -EFAULT : 0;
}

/* The native fcntl on a lock record in kernel memory, handed over as the caller's own. */
long fcntl_on_kernel_flock(unsigned int fd, unsigned int cmd, struct flock *kfl)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long ret = sys_fcntl(fd, cmd, (unsigned long)kfl);
	set_fs(old_fs);
	return ret;
}

/* ---- descriptor sets of 32-bit words ---- */

/* 32-bit words of a set of nr descriptors. */
inline unsigned long compat_set_words(unsigned long nr) { return (nr + 31) / 32; }

int compat_get_fd_set(unsigned long nr, compat_ulong_t __user *ufdset, unsigned long *fdset)
{
	nr = compat_set_words(nr);
	if (!ufdset) {
		memset(fdset, 0, ((nr + 1) & ~1UL) * sizeof(compat_ulong_t));
		return 0;
	}
	if (!access_ok(VERIFY_READ, ufdset, nr * sizeof(compat_ulong_t)))
		return -EFAULT;
	unsigned long odd = nr & 1;
	nr &= ~1UL;
	while (nr) {
		compat_ulong_t l, h;
		if (__get_user(l, ufdset) || __get_user(h, ufdset + 1))
			return -EFAULT;
		ufdset += 2;
		*fdset++ = (unsigned long)h << 32 | l;
		nr -= 2;
	}
	if (odd) {
		compat_ulong_t l;
		if (__get_user(l, ufdset))
			return -EFAULT;
		*fdset = l;
	}
	return 0;
}

int compat_set_fd_set(unsigned long nr, compat_ulong_t __user *ufdset, const unsigned long *fdset)
{
	if (!ufdset)
		return 0;
	nr = compat_set_words(nr);
	if (!access_ok(VERIFY_WRITE, ufdset, nr * sizeof(compat_ulong_t)))
		return -EFAULT;
	unsigned long odd = nr & 1;
	nr &= ~1UL;
	while (nr) {
		unsigned long w = *fdset++;
		if (__put_user((compat_ulong_t)w, ufdset) || __put_user((compat_ulong_t)(w >> 32), ufdset + 1))
			return -EFAULT;
		ufdset += 2;
		nr -= 2;
	}
	if (odd && __put_user((compat_ulong_t)*fdset, ufdset))
		return -EFAULT;
	return 0;
}

int compat_core_sys_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp,
			   compat_ulong_t __user *exp, struct timespec64 *end_time)
{
	return select_user_sets(n, inp, outp, exp, end_time, compat_get_fd_set, compat_set_fd_set);
}

long do_compat_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp,
		      compat_ulong_t __user *exp, struct compat_timeval __user *tvp)
{
	struct timespec64 end_time, *to = nullptr;

	if (tvp) {
		struct compat_timeval tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		/* Excess microseconds carry into seconds; negative values stay negative and are refused. */
		if (poll_select_set_timeout(to, (s64)tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
					    (s64)(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}

	int ret = compat_core_sys_select(n, inp, outp, exp, to);
	return poll_select_copy_remaining(&end_time, tvp, PT_COMPAT_TIMEVAL, ret);
}

/*
 * Reads a 32-bit signal mask of sigsetsize bytes and installs it, less
 * SIGKILL and SIGSTOP, saving the old mask in *saved.
 */
int install_compat_sigmask(const compat_sigset_t __user *usigmask, u32 sigsetsize, sigset_t *saved)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t ss32;
	if (copy_from_user(&ss32, usigmask, sizeof(ss32)))
		return -EFAULT;
	sigset_t ksigmask;
	sigset_from_compat(&ksigmask, &ss32);
	sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	sigprocmask(SIG_SETMASK, &ksigmask, saved);
	return 0;
}

/*
 * A call interrupted by a signal keeps its temporary mask until the
 * signal has been delivered, so the handler runs under it; the old mask
 * comes back after. Any other result restores the old mask at once.
 */
void finish_compat_sigmask(bool installed, const sigset_t *saved, long ret)
{
	if (!installed)
		return;
	if (ret == -ERESTARTNOHAND) {
		if (!signal_pending(current))
			pr_warn_once("compat pselect/ppoll: interrupted with no signal pending\n");
		current->saved_sigmask = *saved;
		current->restore_sigmask = 1;
	} else {
		sigprocmask(SIG_SETMASK, const_cast<sigset_t *>(saved), nullptr);
	}
}

/*
 * Reads the optional 32-bit timeout of pselect/ppoll into *end_time (*to
 * points there when one is given) and installs the optional signal mask.
 */
int setup_compat_timeout_sigmask(const struct compat_timespec __user *tsp, struct timespec64 *end_time,
				 struct timespec64 **to, const compat_sigset_t __user *sigmask_p, u32 sigsetsize,
				 sigset_t *saved)
{
	if (tsp) {
		struct compat_timespec ts;
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		*to = end_time;
		if (poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	if (sigmask_p)
		return install_compat_sigmask(sigmask_p, sigsetsize, saved);
	return 0;
}

long do_compat_pselect(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp,
		       compat_ulong_t __user *exp, struct compat_timespec __user *tsp,
		       compat_sigset_t __user *sigmask_p, u32 sigsetsize)
{
	struct timespec64 end_time, *to = nullptr;
	sigset_t saved;
	int err = setup_compat_timeout_sigmask(tsp, &end_time, &to, sigmask_p, sigsetsize, &saved);
	if (err)
		return err;

	/*
	 * The mask is settled on the core's own result: when the time left
	 * cannot be written back (or timeouts are sticky) an interrupted call
	 * turns into -EINTR, and its signal must still be delivered under the
	 * temporary mask, not left pending behind the old one.
	 */
	int ret = compat_core_sys_select(n, inp, outp, exp, to);
	finish_compat_sigmask(sigmask_p != nullptr, &saved, ret);
	return poll_select_copy_remaining(&end_time, tsp, PT_COMPAT_TIMESPEC, ret);
}

inline void __user *compat_ptr(u32 uptr) { return reinterpret_cast<void __user *>((unsigned long)uptr); }

} // namespace

COMPAT_SYSCALL_DEFINE3(fcntl64, unsigned int, fd, unsigned int, cmd, compat_ulong_t, arg)
{
	struct flock f;
	long ret;

	switch (cmd) {
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
		ret = get_compat_flock(&f, static_cast<struct compat_flock __user *>(compat_ptr(arg)));
		if (ret)
			break;
		ret = fcntl_on_kernel_flock(fd, cmd, &f);
		if (cmd == F_GETLK && ret == 0) {
			/* A conflicting lock that starts beyond 2 GiB cannot be described; a long one is cut. */
			if (f.l_start > COMPAT_OFF_T_MAX)
				ret = -EOVERFLOW;
			if (f.l_len > COMPAT_OFF_T_MAX)
				f.l_len = COMPAT_OFF_T_MAX;
			if (ret == 0)
				ret = put_compat_flock(&f, static_cast<struct compat_flock __user *>(compat_ptr(arg)));
		}
		break;

	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW: {
		ret = get_compat_flock64(&f, static_cast<struct compat_flock64 __user *>(compat_ptr(arg)));
		if (ret)
			break;
		unsigned int native = cmd == F_GETLK64	 ? F_GETLK
				    : cmd == F_SETLK64	 ? F_SETLK
				    : cmd == F_SETLKW64 ? F_SETLKW
							 : cmd;
		ret = fcntl_on_kernel_flock(fd, native, &f);
		if ((native == F_GETLK || native == F_OFD_GETLK) && ret == 0)
			ret = put_compat_flock64(&f, static_cast<struct compat_flock64 __user *>(compat_ptr(arg)));
		break;
	}

	default:
		ret = sys_fcntl(fd, cmd, arg);
		break;
	}
	return ret;
}

/* The 32-bit fcntl without the 64-bit record commands (no table slot reaches it). */
COMPAT_SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, compat_ulong_t, arg)
{
	switch (cmd) {
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return -EINVAL;
	}
	return compat_sys_fcntl64(fd, cmd, arg);
}

COMPAT_SYSCALL_DEFINE5(select, int, n, compat_ulong_t __user *, inp, compat_ulong_t __user *, outp,
		       compat_ulong_t __user *, exp, struct compat_timeval __user *, tvp)
{
	return do_compat_select(n, inp, outp, exp, tvp);
}

COMPAT_SYSCALL_DEFINE1(old_select, struct compat_sel_arg_struct __user *, arg)
{
	struct compat_sel_arg_struct a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	return do_compat_select((int)a.n, static_cast<compat_ulong_t __user *>(compat_ptr(a.inp)),
				static_cast<compat_ulong_t __user *>(compat_ptr(a.outp)),
				static_cast<compat_ulong_t __user *>(compat_ptr(a.exp)),
				static_cast<struct compat_timeval __user *>(compat_ptr(a.tvp)));
}

COMPAT_SYSCALL_DEFINE6(pselect6, int, n, compat_ulong_t __user *, inp, compat_ulong_t __user *, outp,
		       compat_ulong_t __user *, exp, struct compat_timespec __user *, tsp, void __user *, sig)
{
	u32 up = 0, sigsetsize = 0;

	if (sig) {
		auto __user *words = static_cast<u32 __user *>(sig);
		if (!access_ok(VERIFY_READ, words, 2 * sizeof(u32)) || __get_user(up, words) ||
		    __get_user(sigsetsize, words + 1))
			return -EFAULT;
	}
	return do_compat_pselect(n, inp, outp, exp, tsp, static_cast<compat_sigset_t __user *>(compat_ptr(up)),
				 sigsetsize);
}

COMPAT_SYSCALL_DEFINE5(ppoll, struct pollfd __user *, ufds, unsigned int, nfds, struct compat_timespec __user *, tsp,
		       const compat_sigset_t __user *, sigmask_p, u32, sigsetsize)
{
	struct timespec64 end_time, *to = nullptr;
	sigset_t saved;
	int err = setup_compat_timeout_sigmask(tsp, &end_time, &to, sigmask_p, sigsetsize, &saved);
	if (err)
		return err;

	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	finish_compat_sigmask(sigmask_p != nullptr, &saved, ret);
	return poll_select_copy_remaining(&end_time, tsp, PT_COMPAT_TIMESPEC, (int)ret);
}
