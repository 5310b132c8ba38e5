/*
 * STAND-IN for the file-system context and descriptor-table halves of
 * unshare and setns until those exist: no task has a file-system context or
 * a descriptor table, so there is never anything to copy, install or drop,
 * no context is shared and no task is chrooted.
 */
#include <varno/sched.h>
#include "nsproxy_standin.h"

extern "C" {

struct fs_struct *task_fs_struct(struct task_struct *tsk)
{
	return nullptr;
}

int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp)
{
	return 0;
}

void free_fs_struct(struct fs_struct *fs) {}

void install_fs_struct(struct fs_struct *new_fs) {}

bool current_fs_shared(void)
{
	return false;
}

bool current_chrooted(void)
{
	return false;
}

int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp)
{
	return 0;
}

int unshare_files(struct files_struct **displaced)
{
	*displaced = nullptr;
	return 0;
}

void put_files_struct(struct files_struct *files) {}

struct files_struct *install_files_struct(struct files_struct *new_fd)
{
	return nullptr;
}

} // extern "C"
