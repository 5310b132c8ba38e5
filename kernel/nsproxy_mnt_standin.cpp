/*
 * STAND-IN for mount namespaces until the mount tree exists: every task
 * shares the one (not yet represented) mount namespace, also when it asks
 * for a new one, since there is no mount tree to copy.
 */
#include <varno/mnt_namespace.h>

extern "C" {

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs)
{
	return ns;
}

void put_mnt_ns(struct mnt_namespace *ns) {}

} // extern "C"
