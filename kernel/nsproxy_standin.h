/*
 * Services the namespace sets call in subsystems that are not built yet
 * (STAND-INs in kernel/nsproxy_kinds_standin.cpp and kernel/unshare_standin.cpp):
 * IPC and control-group namespaces, descriptor tables and file-system
 * contexts. None of those kinds of namespace can be created yet, and no
 * task has a descriptor table or file-system context to unshare.
 */
#pragma once
#include <varno/types.h>

struct ipc_namespace;
struct cgroup_namespace;
struct user_namespace;
struct fs_struct;
struct files_struct;

#ifdef __cplusplus
extern "C" {
#endif

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);
struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns);
void put_cgroup_ns(struct cgroup_namespace *ns);

/* The task's file-system context, or NULL. */
struct fs_struct *task_fs_struct(struct task_struct *tsk);
/* With CLONE_FS: a private copy of the caller's context when it is shared (else *new_fsp untouched). */
int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp);
void free_fs_struct(struct fs_struct *fs);
/* Installs new_fs as the caller's context, dropping the old one. */
void install_fs_struct(struct fs_struct *new_fs);
/* Whether the caller shares its file-system context with another task. */
bool current_fs_shared(void);
/* Whether the caller's root is not the root of its mount namespace. */
bool current_chrooted(void);
/* With CLONE_FILES: a private copy of the caller's descriptor table when it is shared. */
int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp);
int unshare_files(struct files_struct **displaced);
void put_files_struct(struct files_struct *files);
/* Installs new_fd as the caller's table; the old one is returned for the caller to drop. */
struct files_struct *install_files_struct(struct files_struct *new_fd);

#ifdef __cplusplus
}
#endif
