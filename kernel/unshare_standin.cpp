/*
 * STAND-IN for the descriptor-table half of unshare until descriptor tables
 * exist: no task has one, so there is never anything to copy, install or
 * drop.
 */
#include <varno/sched.h>
#include "nsproxy_standin.h"

extern "C" {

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
