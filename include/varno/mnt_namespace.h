/*
 * Mount namespaces as the namespace sets see them: copied at fork and
 * unshare, dropped with the last set that holds them.
 */
#pragma once
#include <varno/types.h>

struct mnt_namespace;
struct user_namespace;
struct fs_struct;

#ifdef __cplusplus
extern "C" {
#endif
/* Without CLONE_NEWNS ns with a new reference; else a copy owned by user_ns (or an error pointer). */
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
#ifdef __cplusplus
}
#endif
