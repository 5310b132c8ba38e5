/*
 * STAND-IN for the namespace inode numbers proc hands out, until proc
 * exists: they come from a private range of an ID allocator.
 */
#include <varno/proc_ns.h>
#include <varno/idr.h>
#include <varno/gfp.h>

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

} // extern "C"
