/*
 * Hibernation from user space (hibernate_files): "disk" among the states,
 * the modes of /sys/power/disk and their refusals, the image and reserved
 * sizes, the resume device file, and the snapshot device's refusals (open
 * modes, one user at a time, nothing to read before an image exists,
 * unknown commands, a foreign image header, no rights). With the argument
 * "disabled" (a boot with nohibernate): every door closed. Prints
 * "hibernate_files: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define SNAP_FREEZE 0x00003301u
#define SNAP_CREATE_IMAGE 0x40043311u
#define SNAP_SET_SWAP_AREA 0x400c330du
#define SNAP_GET_IMAGE_SIZE 0x8008330eu
#define SNAP_AVAIL_SWAP_SIZE 0x80083313u
#define SNAP_ALLOC_SWAP_PAGE 0x80083314u
#define SNAP_FREE_SWAP_PAGES 0x00003309u
#define SNAP_FREE 0x00003305u

static long open_err(const char *path, int flags)
{
	int fd = open(path, flags);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}

static long ioctl_err(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

#define SNAPSHOT "/dev/snapshot"

static void make_node(void)
{
	struct stat st;
	if (stat("/dev", &st) != 0)
		mkdir("/dev", 0755);
	if (stat(SNAPSHOT, &st) != 0)
		CHECK_EQ(mknod(SNAPSHOT, S_IFCHR | 0600, makedev(10, 231)), 0);
}

static void disabled(void)
{
	expect("/sys/power/disk", "[disabled]\n");
	CHECK_EQ(write_file("/sys/power/disk", "reboot"), -EPERM);
	expect("/sys/power/state", "freeze\n");
	CHECK_EQ(write_file("/sys/power/state", "disk"), -EPERM);
	CHECK_EQ(open_err(SNAPSHOT, O_RDONLY), -EPERM);
	put("hibernate_files: disabled\n");
}

static void snapshot_device(void)
{
	char buf[4096];
	uint64_t v = 1;

	CHECK_EQ(open_err(SNAPSHOT, O_RDWR), -ENOSYS);
	int fd = open(SNAPSHOT, O_RDONLY);
	CHECK(fd >= 0);
	/* One user at a time, and "disk" waits for it too. */
	CHECK_EQ(open_err(SNAPSHOT, O_RDONLY), -EBUSY);
	CHECK_EQ(write_file("/sys/power/state", "disk"), -EBUSY);
	/* Nothing to read before an image exists. */
	CHECK_EQ(read(fd, buf, 100) < 0 ? -errno : 0, -ENODATA);
	CHECK_EQ(ioctl_err(fd, SNAP_GET_IMAGE_SIZE, &v), -ENODATA);
	/* Not frozen: no image. */
	int in = 7;
	CHECK_EQ(ioctl_err(fd, SNAP_CREATE_IMAGE, &in), -EPERM);
	CHECK_EQ(in, 7);
	/* Type '3' ends at number 20; other types are not ours. */
	CHECK_EQ(ioctl_err(fd, 0x3315, 0), -ENOTTY);
	CHECK_EQ(ioctl_err(fd, 0x4a01, 0), -ENOTTY);
	/* No resume device: no swap area to allocate from or to count. */
	CHECK_EQ(ioctl_err(fd, SNAP_ALLOC_SWAP_PAGE, &v), -ENODEV);
	CHECK_EQ(ioctl_err(fd, SNAP_FREE_SWAP_PAGES, 0), -ENODEV);
	CHECK_EQ(ioctl_err(fd, SNAP_AVAIL_SWAP_SIZE, &v), 0);
	CHECK_EQ(v, 0);
	struct __attribute__((packed)) {
		uint64_t offset;
		uint32_t dev;
	} area = { 0, 0 };
	CHECK_EQ(ioctl_err(fd, SNAP_SET_SWAP_AREA, &area), -EINVAL);
	area.dev = (254u << 8) | 200u; /* no such device */
	CHECK_EQ(ioctl_err(fd, SNAP_SET_SWAP_AREA, &area), -ENODEV);
	CHECK_EQ(ioctl_err(fd, SNAP_SET_SWAP_AREA, (void *)8), -EFAULT);
	close(fd);

	/* Restoring: a header whose architecture record is not this kernel's is refused at the next page. */
	fd = open(SNAPSHOT, O_WRONLY);
	CHECK(fd >= 0);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(write(fd, buf, 100), 100);
	CHECK_EQ(write(fd, buf, sizeof(buf)), 3996);
	CHECK_EQ(write(fd, buf, sizeof(buf)) < 0 ? -errno : 0, -EPERM);
	close(fd);

	/* Freed in mid-page: the stream starts again, so the position inside its old page is refused. */
	fd = open(SNAPSHOT, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, buf, 100), 100);
	CHECK_EQ(ioctl_err(fd, SNAP_FREE, 0), 0);
	CHECK_EQ(write(fd, buf, 100) < 0 ? -errno : 0, -EINVAL);
	close(fd);

	/* Closed again: free for the next user. Without the administration capability, no command. */
	fd = open(SNAPSHOT, O_RDONLY);
	CHECK(fd >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(3);
		_exit(ioctl_err(fd, SNAP_GET_IMAGE_SIZE, &v) == -EPERM && ioctl_err(fd, SNAP_FREEZE, 0) == -EPERM ? 0 : 4);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	put("hibernate_files: snapshot device\n");
}

int main(int argc, char **argv)
{
	mount_sysfs();
	make_node();
	if (argc > 1 && !strcmp(argv[1], "disabled")) {
		disabled();
		put("hibernate_files: passed\n");
		return 0;
	}
	if (argc > 2 && !strcmp(argv[1], "resume")) {
		/* What "resume=" (and "noresume") on the command line left in the resume file. */
		char want[32];
		strcpy(want, argv[2]);
		strcat(want, "\n");
		expect("/sys/power/resume", want);
		put("hibernate_files: resume device\n");
		put("hibernate_files: passed\n");
		return 0;
	}

	expect("/sys/power/state", "freeze disk\n");
	/* No platform: no "platform" mode; the default is shutdown. */
	expect("/sys/power/disk", "[shutdown] reboot suspend test_resume \n");
	CHECK_EQ(write_file("/sys/power/disk", "platform"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/disk", "rebootx"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/disk", "reboo"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/disk", "reboot\n"), 0);
	expect("/sys/power/disk", "shutdown [reboot] suspend test_resume \n");
	CHECK_EQ(write_file("/sys/power/disk", "test_resume"), 0);
	expect("/sys/power/disk", "shutdown reboot suspend [test_resume] \n");
	CHECK_EQ(write_file("/sys/power/disk", "shutdown"), 0);
	expect("/sys/power/disk", "[shutdown] reboot suspend test_resume \n");
	put("hibernate_files: state and modes\n");

	char orig[64], got[64];
	read_file("/sys/power/image_size", orig, sizeof(orig));
	CHECK(orig[0] >= '1' && orig[0] <= '9');
	CHECK_EQ(write_file("/sys/power/image_size", "12345\n"), 0);
	expect("/sys/power/image_size", "12345\n");
	CHECK_EQ(write_file("/sys/power/image_size", "x"), -EINVAL);
	expect("/sys/power/image_size", "12345\n");
	CHECK_EQ(write_file("/sys/power/image_size", orig), 0);
	read_file("/sys/power/image_size", got, sizeof(got));
	CHECK(strcmp(got, orig) == 0);
	expect("/sys/power/reserved_size", "1048576\n");
	CHECK_EQ(write_file("/sys/power/reserved_size", "4096"), 0);
	expect("/sys/power/reserved_size", "4096\n");
	CHECK_EQ(write_file("/sys/power/reserved_size", "-"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/reserved_size", "1048576"), 0);
	/* "resume=" named a device that does not exist: nothing set. A name that resolves to nothing is refused. */
	expect("/sys/power/resume", "0:0\n");
	CHECK_EQ(write_file("/sys/power/resume", "/dev/nonexistent\n"), -EINVAL);
	expect("/sys/power/resume", "0:0\n");
	put("hibernate_files: sizes\n");

	snapshot_device();
	put("hibernate_files: passed\n");
	return 0;
}
