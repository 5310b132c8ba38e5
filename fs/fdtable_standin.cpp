/*
 * STAND-IN for the descriptor tables until they exist: no task has a
 * table yet, so no number names an open file and every lookup finds none
 * (the callers answer -EBADF). The descriptor-table work replaces this file.
 */
#include <varno/file.h>
#include <varno/export.h>

extern "C" struct file *fget(unsigned int fd)
{
	return nullptr;
}
EXPORT_SYMBOL(fget);

extern "C" struct file *fget_raw(unsigned int fd)
{
	return nullptr;
}
EXPORT_SYMBOL(fget_raw);

extern "C" struct fd __fdget(unsigned int fd)
{
	return (struct fd){ nullptr, 0 };
}

extern "C" struct fd __fdget_raw(unsigned int fd)
{
	return (struct fd){ nullptr, 0 };
}

extern "C" struct fd __fdget_pos(unsigned int fd)
{
	return (struct fd){ nullptr, 0 };
}
