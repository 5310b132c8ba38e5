/*
 * The security framework's wrappers (security/security.cpp), one per
 * operation a security module may refuse or observe; the key-ring services
 * that the process and credential code call; and the capability rules
 * (security/commoncap*.cpp), the module that always registers first.
 * Modules register through <varno/lsm_hooks.h>.
 */
#pragma once
#include <varno/kernel_read_file.h>
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/capability.h>
#include <varno/kdev_t.h>
#include <varno/uidgid.h>

struct cred;
struct task_struct;
struct user_namespace;
struct inode;
struct key;
struct rlimit;
struct timespec64;
struct timezone;

/* A key's serial number. */
typedef s32 key_serial_t;

/* A key as the key service and the key hooks pass it: the key and its "possessed" mark. */
typedef struct __key_reference_with_attributes *key_ref_t;

/* Mount options a module parsed out of a mount's option text. */
struct security_mnt_opts {
	char **mnt_opts;
	int *mnt_opts_flags;
	int num_mnt_opts;
};

/* security_capable's audit argument. */
#define SECURITY_CAP_NOAUDIT 0
#define SECURITY_CAP_AUDIT   1

/* security_task_fix_setuid's kind: which identity call changed the uids. */
#define LSM_SETID_ID  1
#define LSM_SETID_RE  2
#define LSM_SETID_RES 4
#define LSM_SETID_FS  8

/* Secure bits the capability rules read. */
#define SECBIT_NOROOT          (1U << 0)
#define SECBIT_NO_SETUID_FIXUP (1U << 2)
#define SECBIT_KEEP_CAPS       (1U << 4)
#define SECBIT_KEEP_CAPS_LOCKED (1U << 5)
#define SECBIT_NO_CAP_AMBIENT_RAISE (1U << 6)
/* The four secure bits (0, 2, 4, 6) and their locks (the next bit up of each). */
#define SECBIT_ALL_BITS  0x55U
#define SECBIT_ALL_LOCKS 0xaaU

struct file;
struct dentry;
struct varno_binprm;

/* A file's capabilities as its "security.capability" attribute states them. */
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Program execution: the new credentials, the format check, the commit, secure mode. */
int security_bprm_set_creds(struct varno_binprm *bprm);
int security_bprm_check(struct varno_binprm *bprm);
void security_bprm_committing_creds(struct varno_binprm *bprm);
void security_bprm_committed_creds(struct varno_binprm *bprm);
int security_bprm_secureexec(struct varno_binprm *bprm);
/* The capability rules' side of exec (security/commoncap_exec.cpp). */
int cap_bprm_set_creds(struct varno_binprm *bprm);
int cap_bprm_secureexec(struct varno_binprm *bprm);
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);

/*
 * The capability rules (security/commoncap.cpp): 0 allows, -EPERM refuses,
 * unless noted. cap_capable is the bare test whether cred holds cap in
 * targ_ns (audit: SECURITY_CAP_AUDIT or SECURITY_CAP_NOAUDIT).
 */
struct mm_struct;
struct timespec64;
struct timezone;
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit);
int cap_settime(const struct timespec64 *ts, const struct timezone *tz);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
/* 1 when the inode carries file capabilities, which a change of its contents or owner removes. */
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
/* -EINVAL for an unknown kind. */
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind);
/* The result of a capability prctl option; -ENOSYS for the others. */
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
/* 1 when the caller may use the administrator's reserve of committed memory, else 0. */
int cap_vm_enough_memory(struct mm_struct *mm, long pages);

/* The lowest address a process may map (and describe to prctl PR_SET_MM). */
extern unsigned long mmap_min_addr;
/* What /proc/sys/vm/mmap_min_addr sets; mmap_min_addr is never below 64 KiB (security/min_addr.cpp). */
extern unsigned long dac_mmap_min_addr;
struct ctl_table;
int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Reads and writes: may the file be read (MAY_READ) or written (MAY_WRITE) now? */
int security_file_permission(struct file *file, int mask);
/* May the caller issue ioctl command cmd on file. */
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capget(struct task_struct *target, kernel_cap_t *effective,
		    kernel_cap_t *inheritable, kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old,
		    const kernel_cap_t *effective, const kernel_cap_t *inheritable,
		    const kernel_cap_t *permitted);

/* A uid change in new_cred (kind LSM_SETID_*): may refuse, and adjusts the capability sets. */
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind);
/* prctl options the security modules answer; -ENOSYS for every other option. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5);
/* Setting the wall clock (ts) or the time zone (tz): the capability rule needs CAP_SYS_TIME. */
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
/* May the caller change p's scheduling policy, parameters, affinity or nice value; read its policy. */
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_setnice(struct task_struct *p, int nice);
/* Process creation, and a wait that reports child p. */
int security_task_create(unsigned long clone_flags);
int security_task_wait(struct task_struct *p);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_kernel_act_as(struct cred *new_cred, u32 secid);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode);

/* Inode security blobs and the privilege stripping on writes. */
struct dentry;
int security_inode_alloc(struct inode *inode);
void security_inode_free(struct inode *inode);
int security_inode_need_killpriv(struct dentry *dentry);

/* Open files and the creation, removal and renaming of names. */
typedef u16 umode_t;
struct file;
struct path;
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_file_open(struct file *file, const struct cred *cred);
/* File locks, fcntl and the I/O signals of file owners. */
struct fown_struct;
int security_file_lock(struct file *file, unsigned int cmd);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
void security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_inode_readlink(struct dentry *dentry);
int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode);
int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name);
int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry);
int security_path_unlink(const struct path *dir, struct dentry *dentry);
int security_path_rmdir(const struct path *dir, struct dentry *dentry);
int security_path_rename(const struct path *old_dir, struct dentry *old_dentry,
			 const struct path *new_dir, struct dentry *new_dentry, unsigned int flags);
int security_path_truncate(const struct path *path);

/* Attributes, directory reading and extended attributes. */
struct dentry;
struct file;
struct path;
struct iattr;
typedef u16 umode_t;
int security_inode_getattr(const struct path *path);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_killpriv(struct dentry *dentry);
void ima_inode_post_setattr(struct dentry *dentry);
int security_path_chmod(const struct path *path, umode_t mode);
int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid);
int security_file_permission(struct file *file, int mask);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
				  size_t size, int flags);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value,
			       size_t size, int flags);
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
void security_release_secctx(char *secdata, u32 seclen);

/* The path walk, permission checks and the task's root. */
int security_inode_permission(struct inode *inode, int mask);
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu);
int security_path_chroot(const struct path *path);

/* Unmounting. */
struct vfsmount;
int security_sb_umount(struct vfsmount *mnt, int flags);
/* Mounting, remounting and pivoting the root (the mount system calls). */
struct path;
struct super_block;
int security_sb_mount(const char *dev_name, const struct path *path, const char *type,
		      unsigned long flags, void *data);
int security_sb_remount(struct super_block *sb, void *data);
int security_sb_pivotroot(const struct path *old_path, const struct path *new_path);

struct key *key_get(struct key *key);
void key_put(struct key *key);
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
int install_thread_keyring_to_cred(struct cred *new_cred);

struct siginfo;
int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
/* Tracing: may the caller trace child (mode PTRACE_MODE_*), may parent trace the caller. */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);


/* Security attributes of a new inode, handed to the file system's initxattrs; no module here sets any. */
struct xattr;
struct qstr;
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data);

/* Whole-file reads into kernel memory: before the read (file may be null) and after it. */
int security_kernel_read_file(struct file *file, enum kernel_read_file_id id);
int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id);

/* Sockets: 0 allows, a negative error refuses (returned unchanged). */
struct sock;
struct socket;
struct sockaddr;
struct msghdr;
int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
int security_socket_create(int family, int type, int protocol, int kern);
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_listen(struct socket *sock, int backlog);
int security_socket_accept(struct socket *sock, struct socket *newsock);
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int security_socket_getsockname(struct socket *sock);
int security_socket_getpeername(struct socket *sock);
int security_socket_getsockopt(struct socket *sock, int level, int optname);
int security_socket_setsockopt(struct socket *sock, int level, int optname);
int security_socket_shutdown(struct socket *sock, int how);

/* The framework (security/security.cpp): start-up, and the remaining wrappers in hook order. */
int security_init(void);
struct super_block;
struct seq_file;
struct vm_area_struct;
struct kern_ipc_perm;
struct msg_msg;
struct msg_queue;
struct shmid_kernel;
struct sem_array;
struct sembuf;
struct sk_buff;
struct request_sock;
struct flowi;
struct xfrm_sec_ctx;
struct xfrm_user_sec_ctx;
struct xfrm_state;
struct xfrm_policy;
struct audit_krule;
struct audit_context;
void security_add_hooks(struct security_hook_list *hooks, int count);
int security_binder_set_context_mgr(struct task_struct *mgr);
int security_binder_transaction(struct task_struct *from, struct task_struct *to);
int security_binder_transfer_binder(struct task_struct *from, struct task_struct *to);
int security_binder_transfer_file(struct task_struct *from, struct task_struct *to, struct file *file);
int security_quotactl(int cmds, int type, int id, struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_syslog(int type);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
int security_sb_copy_data(char *orig, char *copy);
int security_sb_kern_mount(struct super_block *sb, int flags, void *data);
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_statfs(struct dentry *dentry);
int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags);
int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts);
int security_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, void **ctx,
				  u32 *ctxlen);
int security_dentry_create_files_as(struct dentry *dentry, int mode, struct qstr *name, const struct cred *old,
				    struct cred *new_cred);
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len);
void security_inode_getsecid(struct inode *inode, u32 *secid);
int security_inode_copy_up(struct dentry *src, struct cred **new_cred);
int security_inode_copy_up_xattr(const char *name);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_mmap_addr(unsigned long addr);
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int security_file_receive(struct file *file);
void security_task_free(struct task_struct *task);
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
int security_kernel_module_request(char *kmod_name);
void security_task_getsecid(struct task_struct *p, u32 *secid);
int security_task_setioprio(struct task_struct *p, int ioprio);
int security_task_getioprio(struct task_struct *p);
int security_task_movememory(struct task_struct *p);
void security_task_to_inode(struct task_struct *p, struct inode *inode);
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
int security_msg_queue_alloc(struct msg_queue *msq);
void security_msg_queue_free(struct msg_queue *msq);
int security_msg_queue_associate(struct msg_queue *msq, int msqflg);
int security_msg_queue_msgctl(struct msg_queue *msq, int cmd);
int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type,
			      int mode);
int security_shm_alloc(struct shmid_kernel *shp);
void security_shm_free(struct shmid_kernel *shp);
int security_shm_associate(struct shmid_kernel *shp, int shmflg);
int security_shm_shmctl(struct shmid_kernel *shp, int cmd);
int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg);
int security_sem_alloc(struct sem_array *sma);
void security_sem_free(struct sem_array *sma);
int security_sem_associate(struct sem_array *sma, int semflg);
int security_sem_semctl(struct sem_array *sma, int cmd);
int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter);
int security_netlink_send(struct sock *sk, struct sk_buff *skb);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
int security_getprocattr(struct task_struct *p, char *name, char **value);
int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size);
int security_ismaclabel(const char *name);
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
void security_inode_invalidate_secctx(struct inode *inode);
int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int security_unix_may_send(struct socket *sock, struct socket *other);
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len);
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl);
void security_sk_classify_flow(struct sock *sk, struct flowi *fl);
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl);
void security_sock_graft(struct sock *sk, struct socket *parent);
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
int security_secmark_relabel_packet(u32 secid);
void security_secmark_refcount_inc(void);
void security_secmark_refcount_dec(void);
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int security_tun_dev_create(void);
int security_tun_dev_attach_queue(void *security);
int security_tun_dev_attach(struct sock *sk, void *security);
int security_tun_dev_open(void *security);
int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp);
int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx);
int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void security_xfrm_state_free(struct xfrm_state *x);
int security_xfrm_state_delete(struct xfrm_state *x);
int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl);
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void security_key_free(struct key *key);
int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned perm);
int security_key_getsecurity(struct key *key, char **buffer);
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule);
int security_audit_rule_known(struct audit_krule *krule);
void security_audit_rule_free(void *lsmrule);
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx);

/*
 * securityfs (security/inode.cpp): a file (or, with S_IFDIR in mode, a
 * directory) under parent, NULL meaning the root; an error pointer on
 * failure (-EEXIST for a name already there).
 */
struct file_operations;
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops);
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
void securityfs_remove(struct dentry *dentry);

/*
 * The securelevel (security/securelevel.cpp): above 0 the system is locked
 * down. set_securelevel only raises it (-EINVAL otherwise, or above 1).
 */
int get_securelevel(void);
int set_securelevel(int new_securelevel);
#ifdef __cplusplus
}
#endif
