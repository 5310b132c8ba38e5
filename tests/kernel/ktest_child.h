/*
 * Running a scenario in a child process of the suite, so that the
 * credentials, limits, groups and sessions it changes go with the child:
 * the child runs fn (which fills results through its captures) and its
 * return value comes back as its exit code. The child starts with the
 * suite's root credentials; become() gives it the ids and privilege a case
 * needs.
 */
#ifndef VARNO_TESTS_KERNEL_KTEST_CHILD_H
#define VARNO_TESTS_KERNEL_KTEST_CHILD_H

#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/ktest.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include "ktest_user_page.h"

namespace ktest_child {

/* A child's whole life: fn's result becomes its exit code (a kernel thread may not return). */
template <typename Fn>
int trampoline(void *fn)
{
	int code = (*static_cast<Fn *>(fn))();
	do_exit((long)(code & 0xff) << 8);
}

/* The child's exit code (0..255), or -1 when it could not be started or waited for. */
template <typename Fn>
int run_in_child(Fn fn)
{
	int status = 0;
	pid_t pid = kernel_thread(trampoline<Fn>, &fn, CLONE_FS | CLONE_FILES | SIGCHLD);

	if (pid <= 0)
		return -1;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long got = kernel_wait4(pid, &status, 0, nullptr);
	set_fs(old);
	if (got != pid)
		return -1;
	return (status >> 8) & 0xff;
}

/* Real, effective, saved and file-system ids of one kind. */
struct Ids {
	u32 r, e, s, fs;
	bool operator==(const Ids &o) const { return r == o.r && e == o.e && s == o.s && fs == o.fs; }
};

inline Ids uids_of(const struct cred *c)
{
	return { c->uid.val, c->euid.val, c->suid.val, c->fsuid.val };
}

inline Ids gids_of(const struct cred *c)
{
	return { c->gid.val, c->egid.val, c->sgid.val, c->fsgid.val };
}

/* Gives the current task these ids, with every capability (priv) or none. 0 or -ENOMEM. */
inline int become(const Ids &u, const Ids &g, bool priv)
{
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	n->uid = KUIDT_INIT(u.r);
	n->euid = KUIDT_INIT(u.e);
	n->suid = KUIDT_INIT(u.s);
	n->fsuid = KUIDT_INIT(u.fs);
	n->gid = KGIDT_INIT(g.r);
	n->egid = KGIDT_INIT(g.e);
	n->sgid = KGIDT_INIT(g.s);
	n->fsgid = KGIDT_INIT(g.fs);
	kernel_cap_t caps = priv ? CAP_FULL_SET : CAP_EMPTY_SET;
	n->cap_effective = n->cap_permitted = caps;
	n->cap_ambient = CAP_EMPTY_SET;
	return commit_creds(n);
}

using ktest_user::KernelAccess;

/*
 * Runs body(t) in a new process and waits for it; returns its wait status
 * (0 when body returned). Nothing a body left pending outlives it.
 */
namespace detail {
struct child_case {
	struct ktest *t;
	void (*body)(struct ktest *t);
};

inline int child_runner(void *arg)
{
	struct child_case *c = static_cast<struct child_case *>(arg);

	c->body(c->t);
	flush_signals(current);
	do_exit(0);
}
} // namespace detail

inline int in_child(struct ktest *t, void (*body)(struct ktest *t))
{
	struct detail::child_case c = { t, body };
	int status = -1;
	pid_t pid = kernel_thread(detail::child_runner, &c, CLONE_FS | CLONE_FILES | SIGCHLD);

	if (pid <= 0) {
		ktest_fail(t, __FILE__, __LINE__, "kernel_thread: %d", pid);
		return -1;
	}
	KernelAccess ka;
	if (kernel_wait4(pid, &status, 0, nullptr) != pid)
		ktest_fail(t, __FILE__, __LINE__, "wait for %d failed", pid);
	return status;
}

} // namespace ktest_child

#endif
