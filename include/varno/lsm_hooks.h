/*
 * The security modules' side of the framework: one list of registered
 * functions per hook, in a fixed order, and the entry a module puts on
 * one of those lists. A module declares a static array of
 * security_hook_list entries (LSM_HOOK_INIT) and hands it to
 * security_add_hooks once, at start-up; entries are never removed.
 *
 * SECURITY_HOOKS(X) is the one description of the hook table: X(return
 * type, hook name, parameter list) per hook, in slot order. It makes both
 * security_hook_heads (one list head per hook) and security_list_options
 * (one function pointer per hook).
 */
#pragma once
#include <varno/security.h>
#include <varno/list.h>
#include <varno/init.h>

/* Keeps the list of hooks in one macro and expands it twice, so that the list heads and the
   function pointers carry the same member names and cannot drift apart. LSM_HOOK_INIT relies on
   that: from one hook name it takes both the address of the list head and the union member to
   fill. A module's table of such entries goes through security_add_hooks, which links each entry
   to the head it points at. A new hook is therefore one new X line here, and both types follow.
   Remarks between the lines must be block comments, because the backslashes join the table into
   one logical line. */
#define SECURITY_HOOKS(X)                                                                                      \
	/* binder */                                                                                               \
	X(int, binder_set_context_mgr, (struct task_struct * mgr))                                                 \
	X(int, binder_transaction, (struct task_struct * from, struct task_struct * to))                           \
	X(int, binder_transfer_binder, (struct task_struct * from, struct task_struct * to))                       \
	X(int, binder_transfer_file, (struct task_struct * from, struct task_struct * to, struct file * file))     \
	/* tracing, capabilities and system */                                                                     \
	X(int, ptrace_access_check, (struct task_struct * child, unsigned int mode))                               \
	X(int, ptrace_traceme, (struct task_struct * parent))                                                      \
	X(int, capget, (struct task_struct * target, kernel_cap_t * effective, kernel_cap_t * inheritable,        \
			kernel_cap_t * permitted))                                                                 \
	X(int, capset, (struct cred * new_cred, const struct cred *old, const kernel_cap_t *effective,            \
			const kernel_cap_t *inheritable, const kernel_cap_t *permitted))                           \
	X(int, capable, (const struct cred *cred, struct user_namespace *ns, int cap, int audit))                 \
	X(int, quotactl, (int cmds, int type, int id, struct super_block *sb))                                    \
	X(int, quota_on, (struct dentry * dentry))                                                                 \
	X(int, syslog, (int type))                                                                                 \
	X(int, settime, (const struct timespec64 *ts, const struct timezone *tz))                                 \
	X(int, vm_enough_memory, (struct mm_struct * mm, long pages))                                              \
	/* program execution */                                                                                    \
	X(int, bprm_set_creds, (struct varno_binprm * bprm))                                                       \
	X(int, bprm_check_security, (struct varno_binprm * bprm))                                                  \
	X(int, bprm_secureexec, (struct varno_binprm * bprm))                                                      \
	X(void, bprm_committing_creds, (struct varno_binprm * bprm))                                               \
	X(void, bprm_committed_creds, (struct varno_binprm * bprm))                                                \
	/* super blocks and mounts */                                                                              \
	X(int, sb_alloc_security, (struct super_block * sb))                                                       \
	X(void, sb_free_security, (struct super_block * sb))                                                       \
	X(int, sb_copy_data, (char *orig, char *copy))                                                             \
	X(int, sb_remount, (struct super_block * sb, void *data))                                                  \
	X(int, sb_kern_mount, (struct super_block * sb, int flags, void *data))                                    \
	X(int, sb_show_options, (struct seq_file * m, struct super_block *sb))                                     \
	X(int, sb_statfs, (struct dentry * dentry))                                                                \
	X(int, sb_mount, (const char *dev_name, const struct path *path, const char *type, unsigned long flags,   \
			  void *data))                                                                             \
	X(int, sb_umount, (struct vfsmount * mnt, int flags))                                                      \
	X(int, sb_pivotroot, (const struct path *old_path, const struct path *new_path))                          \
	X(int, sb_set_mnt_opts, (struct super_block * sb, struct security_mnt_opts * opts,                        \
				 unsigned long kern_flags, unsigned long *set_kern_flags))                         \
	X(int, sb_clone_mnt_opts, (const struct super_block *oldsb, struct super_block *newsb))                   \
	X(int, sb_parse_opts_str, (char *options, struct security_mnt_opts *opts))                                \
	X(int, dentry_init_security, (struct dentry * dentry, int mode, const struct qstr *name, void **ctx,      \
				      u32 *ctxlen))                                                                \
	X(int, dentry_create_files_as, (struct dentry * dentry, int mode, struct qstr *name,                      \
					const struct cred *old, struct cred *new_cred))                            \
	/* path operations */                                                                                      \
	X(int, path_unlink, (const struct path *dir, struct dentry *dentry))                                      \
	X(int, path_mkdir, (const struct path *dir, struct dentry *dentry, umode_t mode))                         \
	X(int, path_rmdir, (const struct path *dir, struct dentry *dentry))                                       \
	X(int, path_mknod, (const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev))       \
	X(int, path_truncate, (const struct path *path))                                                          \
	X(int, path_symlink, (const struct path *dir, struct dentry *dentry, const char *old_name))               \
	X(int, path_link, (struct dentry * old_dentry, const struct path *new_dir, struct dentry *new_dentry))    \
	X(int, path_rename, (const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,   \
			     struct dentry *new_dentry))                                                           \
	X(int, path_chmod, (const struct path *path, umode_t mode))                                               \
	X(int, path_chown, (const struct path *path, kuid_t uid, kgid_t gid))                                     \
	X(int, path_chroot, (const struct path *path))                                                            \
	/* inodes */                                                                                               \
	X(int, inode_alloc_security, (struct inode * inode))                                                       \
	X(void, inode_free_security, (struct inode * inode))                                                       \
	X(int, inode_init_security, (struct inode * inode, struct inode *dir, const struct qstr *qstr,            \
				     const char **name, void **value, size_t *len))                                \
	X(int, inode_create, (struct inode * dir, struct dentry *dentry, umode_t mode))                            \
	X(int, inode_link, (struct dentry * old_dentry, struct inode *dir, struct dentry *new_dentry))            \
	X(int, inode_unlink, (struct inode * dir, struct dentry *dentry))                                          \
	X(int, inode_symlink, (struct inode * dir, struct dentry *dentry, const char *old_name))                   \
	X(int, inode_mkdir, (struct inode * dir, struct dentry *dentry, umode_t mode))                             \
	X(int, inode_rmdir, (struct inode * dir, struct dentry *dentry))                                           \
	X(int, inode_mknod, (struct inode * dir, struct dentry *dentry, umode_t mode, dev_t dev))                  \
	X(int, inode_rename, (struct inode * old_dir, struct dentry *old_dentry, struct inode *new_dir,           \
			      struct dentry *new_dentry))                                                          \
	X(int, inode_readlink, (struct dentry * dentry))                                                           \
	X(int, inode_follow_link, (struct dentry * dentry, struct inode *inode, bool rcu))                         \
	X(int, inode_permission, (struct inode * inode, int mask))                                                 \
	X(int, inode_setattr, (struct dentry * dentry, struct iattr *attr))                                        \
	X(int, inode_getattr, (const struct path *path))                                                          \
	X(int, inode_setxattr, (struct dentry * dentry, const char *name, const void *value, size_t size,         \
				int flags))                                                                        \
	X(void, inode_post_setxattr, (struct dentry * dentry, const char *name, const void *value, size_t size,   \
				      int flags))                                                                  \
	X(int, inode_getxattr, (struct dentry * dentry, const char *name))                                         \
	X(int, inode_listxattr, (struct dentry * dentry))                                                          \
	X(int, inode_removexattr, (struct dentry * dentry, const char *name))                                      \
	X(int, inode_need_killpriv, (struct dentry * dentry))                                                      \
	X(int, inode_killpriv, (struct dentry * dentry))                                                           \
	X(int, inode_getsecurity, (struct inode * inode, const char *name, void **buffer, bool alloc))             \
	X(int, inode_setsecurity, (struct inode * inode, const char *name, const void *value, size_t size,        \
				   int flags))                                                                     \
	X(int, inode_listsecurity, (struct inode * inode, char *buffer, size_t buffer_size))                       \
	X(void, inode_getsecid, (struct inode * inode, u32 * secid))                                               \
	X(int, inode_copy_up, (struct dentry * src, struct cred * *new_cred))                                      \
	X(int, inode_copy_up_xattr, (const char *name))                                                           \
	/* open files and mappings */                                                                              \
	X(int, file_permission, (struct file * file, int mask))                                                    \
	X(int, file_alloc_security, (struct file * file))                                                          \
	X(void, file_free_security, (struct file * file))                                                          \
	X(int, file_ioctl, (struct file * file, unsigned int cmd, unsigned long arg))                              \
	X(int, mmap_addr, (unsigned long addr))                                                                    \
	X(int, mmap_file, (struct file * file, unsigned long reqprot, unsigned long prot, unsigned long flags))    \
	X(int, file_mprotect, (struct vm_area_struct * vma, unsigned long reqprot, unsigned long prot))            \
	X(int, file_lock, (struct file * file, unsigned int cmd))                                                  \
	X(int, file_fcntl, (struct file * file, unsigned int cmd, unsigned long arg))                              \
	X(void, file_set_fowner, (struct file * file))                                                             \
	X(int, file_send_sigiotask, (struct task_struct * tsk, struct fown_struct * fown, int sig))                \
	X(int, file_receive, (struct file * file))                                                                 \
	X(int, file_open, (struct file * file, const struct cred *cred))                                           \
	/* tasks, credentials and kernel services */                                                               \
	X(int, task_create, (unsigned long clone_flags))                                                           \
	X(void, task_free, (struct task_struct * task))                                                            \
	X(int, cred_alloc_blank, (struct cred * cred, gfp_t gfp))                                                  \
	X(void, cred_free, (struct cred * cred))                                                                   \
	X(int, cred_prepare, (struct cred * new_cred, const struct cred *old, gfp_t gfp))                          \
	X(void, cred_transfer, (struct cred * new_cred, const struct cred *old))                                   \
	X(int, kernel_act_as, (struct cred * new_cred, u32 secid))                                                 \
	X(int, kernel_create_files_as, (struct cred * new_cred, struct inode *inode))                              \
	X(int, kernel_read_file, (struct file * file, enum kernel_read_file_id id))                                \
	X(int, kernel_post_read_file, (struct file * file, char *buf, loff_t size, enum kernel_read_file_id id))  \
	X(int, kernel_module_request, (char *kmod_name))                                                           \
	X(int, task_fix_setuid, (struct cred * new_cred, const struct cred *old, int flags))                       \
	X(int, task_setpgid, (struct task_struct * p, pid_t pgid))                                                 \
	X(int, task_getpgid, (struct task_struct * p))                                                             \
	X(int, task_getsid, (struct task_struct * p))                                                              \
	X(void, task_getsecid, (struct task_struct * p, u32 * secid))                                              \
	X(int, task_setnice, (struct task_struct * p, int nice))                                                   \
	X(int, task_setioprio, (struct task_struct * p, int ioprio))                                               \
	X(int, task_getioprio, (struct task_struct * p))                                                           \
	X(int, task_setrlimit, (struct task_struct * p, unsigned int resource, struct rlimit *new_rlim))           \
	X(int, task_setscheduler, (struct task_struct * p))                                                        \
	X(int, task_getscheduler, (struct task_struct * p))                                                        \
	X(int, task_movememory, (struct task_struct * p))                                                          \
	X(int, task_kill, (struct task_struct * p, struct siginfo * info, int sig, u32 secid))                     \
	X(int, task_wait, (struct task_struct * p))                                                                \
	X(int, task_prctl, (int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,               \
			    unsigned long arg5))                                                                   \
	X(void, task_to_inode, (struct task_struct * p, struct inode * inode))                                     \
	/* System V IPC */                                                                                         \
	X(int, ipc_permission, (struct kern_ipc_perm * ipcp, short flag))                                          \
	X(void, ipc_getsecid, (struct kern_ipc_perm * ipcp, u32 * secid))                                          \
	X(int, msg_msg_alloc_security, (struct msg_msg * msg))                                                     \
	X(void, msg_msg_free_security, (struct msg_msg * msg))                                                     \
	X(int, msg_queue_alloc_security, (struct msg_queue * msq))                                                 \
	X(void, msg_queue_free_security, (struct msg_queue * msq))                                                 \
	X(int, msg_queue_associate, (struct msg_queue * msq, int msqflg))                                          \
	X(int, msg_queue_msgctl, (struct msg_queue * msq, int cmd))                                                \
	X(int, msg_queue_msgsnd, (struct msg_queue * msq, struct msg_msg * msg, int msqflg))                       \
	X(int, msg_queue_msgrcv, (struct msg_queue * msq, struct msg_msg * msg, struct task_struct * target,      \
				  long type, int mode))                                                            \
	X(int, shm_alloc_security, (struct shmid_kernel * shp))                                                    \
	X(void, shm_free_security, (struct shmid_kernel * shp))                                                    \
	X(int, shm_associate, (struct shmid_kernel * shp, int shmflg))                                             \
	X(int, shm_shmctl, (struct shmid_kernel * shp, int cmd))                                                   \
	X(int, shm_shmat, (struct shmid_kernel * shp, char *shmaddr, int shmflg))                                  \
	X(int, sem_alloc_security, (struct sem_array * sma))                                                       \
	X(void, sem_free_security, (struct sem_array * sma))                                                       \
	X(int, sem_associate, (struct sem_array * sma, int semflg))                                                \
	X(int, sem_semctl, (struct sem_array * sma, int cmd))                                                      \
	X(int, sem_semop, (struct sem_array * sma, struct sembuf * sops, unsigned nsops, int alter))               \
	/* netlink, process attributes and security contexts */                                                   \
	X(int, netlink_send, (struct sock * sk, struct sk_buff * skb))                                             \
	X(void, d_instantiate, (struct dentry * dentry, struct inode * inode))                                     \
	X(int, getprocattr, (struct task_struct * p, char *name, char **value))                                    \
	X(int, setprocattr, (struct task_struct * p, char *name, void *value, size_t size))                        \
	X(int, ismaclabel, (const char *name))                                                                    \
	X(int, secid_to_secctx, (u32 secid, char **secdata, u32 *seclen))                                          \
	X(int, secctx_to_secid, (const char *secdata, u32 seclen, u32 *secid))                                    \
	X(void, release_secctx, (char *secdata, u32 seclen))                                                       \
	X(void, inode_invalidate_secctx, (struct inode * inode))                                                   \
	X(int, inode_notifysecctx, (struct inode * inode, void *ctx, u32 ctxlen))                                  \
	X(int, inode_setsecctx, (struct dentry * dentry, void *ctx, u32 ctxlen))                                   \
	X(int, inode_getsecctx, (struct inode * inode, void **ctx, u32 *ctxlen))                                   \
	/* sockets and networking */                                                                               \
	X(int, unix_stream_connect, (struct sock * sock, struct sock * other, struct sock * newsk))                \
	X(int, unix_may_send, (struct socket * sock, struct socket * other))                                       \
	X(int, socket_create, (int family, int type, int protocol, int kern))                                      \
	X(int, socket_post_create, (struct socket * sock, int family, int type, int protocol, int kern))           \
	X(int, socket_bind, (struct socket * sock, struct sockaddr * address, int addrlen))                        \
	X(int, socket_connect, (struct socket * sock, struct sockaddr * address, int addrlen))                     \
	X(int, socket_listen, (struct socket * sock, int backlog))                                                 \
	X(int, socket_accept, (struct socket * sock, struct socket * newsock))                                     \
	X(int, socket_sendmsg, (struct socket * sock, struct msghdr * msg, int size))                              \
	X(int, socket_recvmsg, (struct socket * sock, struct msghdr * msg, int size, int flags))                   \
	X(int, socket_getsockname, (struct socket * sock))                                                         \
	X(int, socket_getpeername, (struct socket * sock))                                                         \
	X(int, socket_getsockopt, (struct socket * sock, int level, int optname))                                  \
	X(int, socket_setsockopt, (struct socket * sock, int level, int optname))                                  \
	X(int, socket_shutdown, (struct socket * sock, int how))                                                   \
	X(int, socket_sock_rcv_skb, (struct sock * sk, struct sk_buff * skb))                                      \
	X(int, socket_getpeersec_stream, (struct socket * sock, char *optval, int *optlen, unsigned len))          \
	X(int, socket_getpeersec_dgram, (struct socket * sock, struct sk_buff * skb, u32 * secid))                 \
	X(int, sk_alloc_security, (struct sock * sk, int family, gfp_t priority))                                  \
	X(void, sk_free_security, (struct sock * sk))                                                              \
	X(void, sk_clone_security, (const struct sock *sk, struct sock *newsk))                                   \
	X(void, sk_getsecid, (struct sock * sk, u32 * secid))                                                      \
	X(void, sock_graft, (struct sock * sk, struct socket * parent))                                            \
	X(int, inet_conn_request, (struct sock * sk, struct sk_buff * skb, struct request_sock * req))             \
	X(void, inet_csk_clone, (struct sock * newsk, const struct request_sock *req))                            \
	X(void, inet_conn_established, (struct sock * sk, struct sk_buff * skb))                                   \
	X(int, secmark_relabel_packet, (u32 secid))                                                                \
	X(void, secmark_refcount_inc, (void))                                                                      \
	X(void, secmark_refcount_dec, (void))                                                                      \
	X(void, req_classify_flow, (const struct request_sock *req, struct flowi *fl))                            \
	X(int, tun_dev_alloc_security, (void **security))                                                          \
	X(void, tun_dev_free_security, (void *security))                                                           \
	X(int, tun_dev_create, (void))                                                                             \
	X(int, tun_dev_attach_queue, (void *security))                                                             \
	X(int, tun_dev_attach, (struct sock * sk, void *security))                                                 \
	X(int, tun_dev_open, (void *security))                                                                     \
	/* IPsec */                                                                                                \
	X(int, xfrm_policy_alloc_security, (struct xfrm_sec_ctx * *ctxp, struct xfrm_user_sec_ctx * sec_ctx,      \
					    gfp_t gfp))                                                            \
	X(int, xfrm_policy_clone_security, (struct xfrm_sec_ctx * old_ctx, struct xfrm_sec_ctx * *new_ctx))        \
	X(void, xfrm_policy_free_security, (struct xfrm_sec_ctx * ctx))                                            \
	X(int, xfrm_policy_delete_security, (struct xfrm_sec_ctx * ctx))                                           \
	X(int, xfrm_state_alloc, (struct xfrm_state * x, struct xfrm_user_sec_ctx * sec_ctx))                      \
	X(int, xfrm_state_alloc_acquire, (struct xfrm_state * x, struct xfrm_sec_ctx * polsec, u32 secid))         \
	X(void, xfrm_state_free_security, (struct xfrm_state * x))                                                 \
	X(int, xfrm_state_delete_security, (struct xfrm_state * x))                                                \
	X(int, xfrm_policy_lookup, (struct xfrm_sec_ctx * ctx, u32 fl_secid, u8 dir))                              \
	X(int, xfrm_state_pol_flow_match, (struct xfrm_state * x, struct xfrm_policy * xp,                        \
					   const struct flowi *fl))                                                \
	X(int, xfrm_decode_session, (struct sk_buff * skb, u32 * secid, int ckall))                                \
	/* keys */                                                                                                 \
	X(int, key_alloc, (struct key * key, const struct cred *cred, unsigned long flags))                       \
	X(void, key_free, (struct key * key))                                                                      \
	X(int, key_permission, (key_ref_t key_ref, const struct cred *cred, unsigned perm))                       \
	X(int, key_getsecurity, (struct key * key, char **buffer))                                                 \
	/* audit rules */                                                                                          \
	X(int, audit_rule_init, (u32 field, u32 op, char *rulestr, void **lsmrule))                                \
	X(int, audit_rule_known, (struct audit_krule * krule))                                                     \
	X(int, audit_rule_match, (u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx))       \
	X(void, audit_rule_free, (void *lsmrule))

/* One list of registered functions per hook, in slot order. */
struct security_hook_heads {
/* Turns one table line into one list head: X(int, capable, (...)) becomes "struct list_head
   capable;". RET and PARAMS are accepted but unused, since a list head is the same whatever the
   hook's signature, and a void hook gets a list just as an int hook does. The parameter list
   counts as a single macro argument in spite of its commas because the table wraps it in its own
   parentheses; a line written without them would pass too many arguments. The semicolon belongs to
   this macro, as the table puts no separator between its lines. */
#define SECURITY_HOOK_HEAD(RET, NAME, PARAMS) struct list_head NAME;
	/* The expansion makes the struct nothing but list heads, laid out in table order from
	   binder_set_context_mgr to audit_rule_free. Inserting, removing or moving a table line shifts
	   the offset of the heads after it, so code compiled against the old order would reach the
	   wrong list until it is rebuilt. Two table lines with the same hook name would fail to
	   compile here as a duplicate member. The helper macro is undefined right after use, so it
	   does not leak into the files that include this header. */
	SECURITY_HOOKS(SECURITY_HOOK_HEAD)
#undef SECURITY_HOOK_HEAD
};

/* One module's function for one hook. */
union security_list_options {
/* Turns the same table line into a function pointer member: X(int, path_truncate, (const struct
   path *path)) becomes "int(*path_truncate)(const struct path *path);". The parentheses around
   *NAME are what make it a pointer; without them the line would declare a function returning int *
   instead. PARAMS brings its own parentheses, so none are added here, and a hook without arguments
   has to be written with (void) in the table, as secmark_refcount_inc is. */
#define SECURITY_HOOK_MEMBER(RET, NAME, PARAMS) RET(*NAME) PARAMS;
	/* All the members share the same storage, so the union holds one function pointer and not a
	   table of them, and nothing in it records which member was set. The list that an entry sits
	   on supplies that knowledge: a walk over the capable list has to call through hook.capable.
	   Reading a different member would call the function with the wrong signature. This is why the
	   member name and the list head name must come from the same table line. */
	SECURITY_HOOKS(SECURITY_HOOK_MEMBER)
#undef SECURITY_HOOK_MEMBER
};

/* One module's entry on one hook's list; lives for the life of the system. */
struct security_hook_list {
	/* The link that joins this entry to its hook's list. LSM_HOOK_INIT leaves it empty, and it
	   gets its neighbours when security_add_hooks appends the entry. The node is embedded, so the
	   list runs through the module's own array: the array must stay at its address, and a copy of
	   a linked entry is not on the list. One node can be on one list at a time, so a module that
	   serves two hooks needs two entries, and handing over the same array twice would relink nodes
	   already in use. The order of the fields matters too: LSM_HOOK_INIT names list, head, hook in
	   this order, and C++ wants designators in declaration order. */
	struct list_head list;
	/* Says which list the entry belongs to, as the address of one member of the global
	   security_hook_heads. LSM_HOOK_INIT(capable, cap_capable) stores
	   &security_hook_heads.capable, for example. This lets security_add_hooks treat a mixed array
	   uniformly: it can append each entry through this pointer, with no need to know the hook's
	   name or number. The address is a constant, so a static table can be filled in without
	   running any code first. */
	struct list_head *head;
	/* The module's function, stored in the union member that has the same name as the list head.
	   LSM_HOOK_INIT uses its HEAD argument for both, which keeps the two in step; an entry filled
	   by hand has to keep that match itself, since the compiler does not compare head with the
	   chosen member. The macro also gives a type check: the function is assigned to a member with
	   the table's exact return type and parameters, so a function with another signature does not
	   compile. A cast on the function would silence that check. */
	union security_list_options hook;
};

/* The one shared set of lists that the entries' head pointers refer to. This is a declaration
   only: extern "C" without braces counts as extern, so the storage has to be defined once in a
   source file. C linkage keeps the symbol name unmangled. The variable has the same name as its
   type, and in C++ the variable then hides the type, so code after this line must write "struct
   security_hook_heads" to mean the type. LSM_HOOK_INIT needs this declaration to be visible where
   it is expanded, because it takes addresses inside the object. */
extern "C" struct security_hook_heads security_hook_heads;

/* An entry of a module's table: LSM_HOOK_INIT(capable, cap_capable). */
#define LSM_HOOK_INIT(HEAD, HOOK)                                                                              \
	{ .list = {}, .head = &security_hook_heads.HEAD, .hook = { .HEAD = HOOK } }

extern "C" {
/* Appends each entry to its hook's list, in array order (start-up only). */
void security_add_hooks(struct security_hook_list *hooks, int count);
/* 1 when "security=" named module. */
int security_module_enable(const char *module);

/* The two modules that always register, capabilities first. */
void __init capability_add_hooks(void);
/* Order of the calls matters, because security_add_hooks appends: whichever module registers first
   stands first on each list that both use. With capability_add_hooks called before this one, a
   walk from the head of such a list meets the capability entry before this module's entry, and
   swapping the calls would swap them on all the shared lists. The __init mark covers the
   registering function alone. The table it hands over and the functions in that table are used
   after start-up, so they must not carry an init mark themselves. */
void __init warden_add_hooks(void);
}
