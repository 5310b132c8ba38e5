/* PENDING(G): filp_close until the open-file code lands; deleted at the merge. */
#include <varno/fdtable.h>
#include <varno/fs.h>

extern "C" int filp_close(struct file *filp, void *id)
{
	int retval = 0;

	if (!atomic_long_read(&filp->f_count))
		return 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	fput(filp);
	return retval;
}
