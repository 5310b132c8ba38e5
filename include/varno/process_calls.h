/*
 * The process system calls: identities and groups, their 16-bit forms,
 * process attributes (priorities, limits, usage, sessions, names), prctl,
 * personality, kcmp and membarrier. The handlers are what the dispatch
 * tables call; in-kernel callers use them with kernel buffers only under
 * a raised address limit.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>

struct cred;
struct group_info;
struct rlimit;
struct rlimit64;
struct rusage;
struct tms;
struct sysinfo;
struct new_utsname;
struct old_utsname;
struct oldold_utsname;
struct task_struct;
struct getcpu_cache;
struct pid;
struct seq_file;
struct file;

typedef unsigned short old_uid_t;
typedef unsigned short old_gid_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Supplementary groups. */
struct group_info *groups_alloc(int gidsetsize);
void groups_sort(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups(void);
long set_groups_from_user(int gidsetsize, bool (*get_id)(const void *list, int i, gid_t *id),
			  const void *grouplist);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_setgroups(int gidsetsize, gid_t *grouplist);

/* Identities. */
long sys_setuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp);
long sys_setfsuid(uid_t uid);
long sys_setfsgid(gid_t gid);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);

/* 16-bit identities. */
long sys_chown16(const char *filename, old_uid_t user, old_gid_t group);
long sys_lchown16(const char *filename, old_uid_t user, old_gid_t group);
long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group);
long sys_setregid16(old_gid_t rgid, old_gid_t egid);
long sys_setgid16(old_gid_t gid);
long sys_setreuid16(old_uid_t ruid, old_uid_t euid);
long sys_setuid16(old_uid_t uid);
long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid);
long sys_getresuid16(old_uid_t *ruidp, old_uid_t *euidp, old_uid_t *suidp);
long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid);
long sys_getresgid16(old_gid_t *rgidp, old_gid_t *egidp, old_gid_t *sgidp);
long sys_setfsuid16(old_uid_t uid);
long sys_setfsgid16(old_gid_t gid);
long sys_getgroups16(int gidsetsize, old_gid_t *grouplist);
long sys_setgroups16(int gidsetsize, old_gid_t *grouplist);
long sys_getuid16(void);
long sys_geteuid16(void);
long sys_getgid16(void);
long sys_getegid16(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Priorities. */
int set_one_prio(struct task_struct *p, int niceval, int error);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);

/* Resource limits. */
extern unsigned int sysctl_nr_open;
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim);
long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_old_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 *new_rlim,
		   struct rlimit64 *old_rlim);

/* Usage and times: who is RUSAGE_SELF, _CHILDREN, _BOTH or _THREAD; ru is a user address. */
void k_getrusage(struct task_struct *p, int who, struct rusage *r);
int getrusage(struct task_struct *p, int who, struct rusage *ru);
void do_sys_times(struct tms *tms);
long sys_getrusage(int who, struct rusage *ru);
long sys_times(struct tms *tbuf);

/* Process groups and sessions. */
void set_special_pids(struct pid *pid);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getpgrp(void);
long sys_getsid(pid_t pid);
long sys_setsid(void);

/* Names and the system summary. */
long sys_newuname(struct new_utsname *name);
long sys_uname(struct old_utsname *name);
long sys_olduname(struct oldold_utsname *name);
long sys_sethostname(char *name, int len);
long sys_setdomainname(char *name, int len);
long sys_gethostname(char *name, int len);
int do_sysinfo(struct sysinfo *info);
long sys_sysinfo(struct sysinfo *info);

/* Processor and ids. */
long sys_getcpu(unsigned *cpup, unsigned *nodep, struct getcpu_cache *unused);
long sys_getpid(void);
long sys_gettid(void);
long sys_getppid(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* prctl, the thread name, membarrier, kcmp. */
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
char *get_task_comm(char *buf, struct task_struct *tsk);
struct prctl_mm_map;
int validate_prctl_map(const struct prctl_mm_map *prctl_map);
long sys_membarrier(int cmd, int flags);
struct file *get_file_raw_ptr(struct task_struct *task, unsigned int idx);
long sys_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2);
int execdomains_proc_show(struct seq_file *m, void *v);

#ifdef __cplusplus
}
#endif
