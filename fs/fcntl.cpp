/*
 * fcntl: so far only the seal commands of shmem files are served; every
 * other command is refused with -EINVAL.
 */
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/shmem_fs.h>
#include <varno/syscalls.h>
#include <uapi/varno/memfd.h>

extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget(fd); /* path-only descriptors have no seals to show */
	long err;

	if (!f.file)
		return -EBADF;
	switch (cmd) {
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = shmem_fcntl(f.file, cmd, arg);
		break;
	default:
		err = -EINVAL;
		break;
	}
	fdput(f);
	return err;
}
