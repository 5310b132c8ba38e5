/*
 * STAND-IN for what mount namespaces take from the namespace sets and proc
 * until those exist here: namespace inode numbers come from a private range
 * of an ID allocator (as the namespace sets' own stand-in hands them out),
 * and no per-user count limits how many mount namespaces a user makes.
 */
#include <varno/proc_ns.h>
#include <varno/idr.h>
#include <varno/gfp.h>
#include <varno/user_namespace.h>
#include "mntns_standin.h"

namespace {

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;
constinit DEFINE_IDA(proc_inum_ida);

} // namespace

extern "C" {

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_simple_get(&proc_inum_ida, 0, 0U - PROC_DYNAMIC_FIRST, GFP_KERNEL);

	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

struct ucounts *inc_mnt_namespaces(struct user_namespace *)
{
	/* Any non-NULL charge: nothing is counted. */
	return (struct ucounts *)1;
}

void dec_mnt_namespaces(struct ucounts *)
{
}

} // extern "C"
