/*
 * The signal system calls and the user layouts they read and write.
 */
#pragma once
#include <varno/types.h>
#include <varno/signal.h>

struct timespec;

/* User layouts. */
struct user_sigaltstack {
	void *ss_sp;
	int ss_flags;
	int __pad;
	size_t ss_size;
};
static_assert(sizeof(struct user_sigaltstack) == 24);
static_assert(__builtin_offsetof(struct user_sigaltstack, ss_size) == 16);

struct compat_user_sigaltstack {
	u32 ss_sp;
	int ss_flags;
	u32 ss_size;
};
static_assert(sizeof(struct compat_user_sigaltstack) == 12);

struct user_sigaction {
	void *handler;
	unsigned long sa_flags;
	void *sa_restorer;
	u64 sa_mask;
};
static_assert(sizeof(struct user_sigaction) == 32);

struct compat_user_sigaction {
	u32 handler;
	u32 sa_flags;
	u32 sa_restorer;
	u32 sa_mask[2];
} __attribute__((packed));
static_assert(sizeof(struct compat_user_sigaction) == 20);

struct compat_old_sigaction {
	u32 handler;
	u32 sa_mask;
	u32 sa_flags;
	u32 sa_restorer;
};
static_assert(sizeof(struct compat_old_sigaction) == 16);

#ifdef __cplusplus
extern "C" {
#endif
long sys_kill(pid_t pid, int sig);
long sys_tkill(pid_t pid, int sig);
long sys_tgkill(pid_t tgid, pid_t pid, int sig);
long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo_t *uinfo);
long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo_t *uinfo);
long compat_sys_rt_sigqueueinfo(pid_t pid, int sig, void *uinfo);
long compat_sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, void *uinfo);
long sys_rt_sigaction(int sig, const struct user_sigaction *act, struct user_sigaction *oact, size_t sigsetsize);
long compat_sys_rt_sigaction(int sig, const struct compat_user_sigaction *act, struct compat_user_sigaction *oact,
			     u32 sigsetsize);
long compat_sys_sigaction(int sig, const struct compat_old_sigaction *act, struct compat_old_sigaction *oact);
long sys_signal(int sig, __sighandler_t handler);
long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize);
long sys_sigprocmask(int how, unsigned long *nset, unsigned long *oset);
long compat_sys_rt_sigprocmask(int how, u32 *nset, u32 *oset, u32 sigsetsize);
long compat_sys_rt_sigsuspend(u32 *unewset, u32 sigsetsize);
long sys_rt_sigpending(sigset_t *uset, size_t sigsetsize);
long compat_sys_rt_sigpending(u32 *uset, u32 sigsetsize);
long sys_sigpending(u32 *uset);
long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize);
long sys_sigsuspend(int unused1, int unused2, u32 mask);
long sys_pause(void);
long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts, size_t sigsetsize);
long sys_sigaltstack(const void *uss, void *uoss);
long compat_sys_sigaltstack(const struct compat_user_sigaltstack *uss, struct compat_user_sigaltstack *uoss);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
long sys_restart_syscall(void);
#ifdef __cplusplus
}
#endif
