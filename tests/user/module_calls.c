/*
 * The module system calls from user space: init_module with the image in
 * this program's memory, finit_module with a descriptor, delete_module, and
 * their errors (including a caller without the module capability). The
 * suite puts the module file at the path given as the one argument.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

static long init_module_(void *image, unsigned long len, const char *args)
{
	return syscall(SYS_init_module, image, len, args);
}

static long finit_module_(int fd, const char *args, int flags)
{
	return syscall(SYS_finit_module, fd, args, flags);
}

static long delete_module_(const char *name, unsigned int flags)
{
	return syscall(SYS_delete_module, name, flags);
}

int main(int argc, char **argv)
{
	CHECK(argc == 2);
	int fd = open(argv[1], O_RDONLY);
	CHECK(fd >= 0);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	char *image = malloc(st.st_size);
	CHECK(image != NULL);
	CHECK_EQ(read(fd, image, st.st_size), st.st_size);

	/* init_module: refusals, a load, a second load of the same name. */
	CHECK_EQ(init_module_(image, 63, ""), -1);
	CHECK_EQ(errno, ENOEXEC);
	CHECK_EQ(init_module_((void *)8, st.st_size, ""), -1);
	CHECK_EQ(errno, EFAULT);
	CHECK_EQ(init_module_(image, st.st_size, ""), 0);
	CHECK_EQ(init_module_(image, st.st_size, ""), -1);
	CHECK_EQ(errno, EEXIST);
	CHECK_EQ(delete_module_("ktmod_export", 0), 0);
	CHECK_EQ(delete_module_("ktmod_export", 0), -1);
	CHECK_EQ(errno, ENOENT);
	CHECK_EQ(delete_module_((const char *)8, 0), -1);
	CHECK_EQ(errno, EFAULT);
	put("module_calls: init_module and delete_module\n");

	/* finit_module: flags, descriptors, a load with a parameter. */
	CHECK_EQ(finit_module_(fd, "", 4), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(finit_module_(1000, "", 0), -1);
	CHECK_EQ(errno, EBADF);
	CHECK_EQ(finit_module_(fd, "init_ret=0", 0), 0);
	CHECK_EQ(delete_module_("ktmod_export", 0), 0);
	put("module_calls: finit_module\n");

	/* Without the module capability nothing is allowed. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(setuid(1000), 0);
		CHECK_EQ(init_module_(image, st.st_size, ""), -1);
		CHECK_EQ(errno, EPERM);
		CHECK_EQ(finit_module_(fd, "", 0), -1);
		CHECK_EQ(errno, EPERM);
		CHECK_EQ(delete_module_("ktmod_export", 0), -1);
		CHECK_EQ(errno, EPERM);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	put("module_calls: capability\n");
	close(fd);
	put("module_calls: passed\n");
	return 0;
}
