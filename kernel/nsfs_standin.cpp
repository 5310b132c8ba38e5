/*
 * STAND-IN for the namespace files (nsfs) and the proc inode numbers of
 * namespaces until proc and nsfs exist: no descriptor can name a namespace
 * file yet, and namespaces take their inode numbers from a private range.
 */
#include <varno/proc_ns.h>
#include <varno/idr.h>
#include <varno/fs.h>
#include <varno/mm_file_standin.h>
#include <varno/err.h>
#include <varno/errno.h>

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

struct file *proc_ns_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	/* No file is a namespace file yet. */
	fput(file);
	return static_cast<struct file *>(ERR_PTR(-EINVAL));
}

} // extern "C"
