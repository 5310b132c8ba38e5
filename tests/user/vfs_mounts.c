/*
 * Mounts from user space, with bind mounts of the root file system's own
 * directories: plain and recursive binds, moves, shared and slave
 * propagation, a second mount namespace (shared mounts stay peers across
 * it, private ones do not), a lazy unmount while a file below it is open,
 * a busy unmount, and pivot_root into a new root in a namespace of its own.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#ifndef MS_SHARED
#define MS_SHARED (1 << 20)
#define MS_SLAVE (1 << 19)
#define MS_PRIVATE (1 << 18)
#endif

static long rr(long r) { return r < 0 ? -errno : r; }
static long bind(const char *from, const char *to, unsigned long extra)
{
	return rr(mount(from, to, 0, MS_BIND | extra, 0));
}
static long set_prop(const char *where, unsigned long type)
{
	return rr(mount(0, where, 0, type, 0));
}
static int exists(const char *p)
{
	struct stat st;
	return stat(p, &st) == 0;
}
static void touch(const char *p)
{
	long fd = rr(open(p, O_CREAT | O_WRONLY, 0644));
	CHECK(fd >= 0);
	close((int)fd);
}
static void dirs(const char *const *names)
{
	for (; *names; names++)
		CHECK_EQ(rr(mkdir(*names, 0755)), 0);
}

int main(void)
{
	static const char *const made[] = { "/m", "/m/a", "/m/a/sub", "/m/b", "/m/c", "/m/d", "/m/e", "/m/g",
					    "/m/s", "/m/peer", "/m/slave", "/m/x", "/m/priv", "/m/s/in",
					    "/m/s/in2", "/m/priv/in", "/m/lazy", 0 };
	dirs(made);
	touch("/m/a/f");
	touch("/m/c/cfile");
	touch("/m/x/xfile");
	touch("/m/lazy/held");

	/* A bind shows the same tree at a second place, and goes again with umount. */
	CHECK_EQ(bind("/m/a", "/m/b", 0), 0);
	CHECK(exists("/m/b/f"));
	CHECK_EQ(rr(umount("/m/b")), 0);
	CHECK(!exists("/m/b/f"));

	/* A recursive bind takes the mounts below along, a plain one does not. */
	CHECK_EQ(bind("/m/c", "/m/a/sub", 0), 0);
	CHECK_EQ(bind("/m/a", "/m/d", MS_REC), 0);
	CHECK_EQ(bind("/m/a", "/m/e", 0), 0);
	CHECK(exists("/m/d/sub/cfile"));
	CHECK(!exists("/m/e/sub/cfile"));
	/* A move carries the mount to its new place. */
	CHECK_EQ(rr(mount("/m/e", "/m/g", 0, MS_MOVE, 0)), 0);
	CHECK(exists("/m/g/f"));
	CHECK(!exists("/m/e/f"));
	CHECK_EQ(rr(umount("/m/g")), 0);
	CHECK_EQ(rr(umount("/m/d/sub")), 0);
	CHECK_EQ(rr(umount("/m/d")), 0);
	CHECK_EQ(rr(umount("/m/a/sub")), 0);
	CHECK_EQ(rr(umount("/m/a/sub")), -EINVAL);
	put("vfs_mounts: binds and moves\n");

	/* Shared: a mount below one peer appears below the other; below a slave it stays there. */
	CHECK_EQ(bind("/m/s", "/m/s", 0), 0);
	CHECK_EQ(set_prop("/m/s", MS_SHARED), 0);
	CHECK_EQ(bind("/m/s", "/m/peer", 0), 0);
	CHECK_EQ(bind("/m/s", "/m/slave", 0), 0);
	CHECK_EQ(set_prop("/m/slave", MS_SLAVE), 0);
	CHECK_EQ(bind("/m/x", "/m/s/in", 0), 0);
	CHECK(exists("/m/peer/in/xfile"));
	CHECK(exists("/m/slave/in/xfile"));
	CHECK_EQ(bind("/m/c", "/m/slave/in2", 0), 0);
	CHECK(exists("/m/slave/in2/cfile"));
	CHECK(!exists("/m/s/in2/cfile"));
	CHECK(!exists("/m/peer/in2/cfile"));
	CHECK_EQ(rr(umount("/m/slave/in2")), 0);
	/* Unmounting below a peer takes the copies along. */
	CHECK_EQ(rr(umount("/m/s/in")), 0);
	CHECK(!exists("/m/peer/in/xfile"));
	CHECK(!exists("/m/slave/in/xfile"));
	put("vfs_mounts: shared and slave propagation\n");

	/* A second namespace: mounts under the shared tree come back to this one, private ones do not. */
	CHECK_EQ(bind("/m/priv", "/m/priv", 0), 0);
	CHECK_EQ(set_prop("/m/priv", MS_PRIVATE), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNS))
			_exit(10);
		if (bind("/m/x", "/m/s/in2", 0))
			_exit(11);
		if (bind("/m/x", "/m/priv/in", 0))
			_exit(12);
		if (!exists("/m/priv/in/xfile") || !exists("/m/peer/in2/xfile"))
			_exit(13);
		_exit(0);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK(exists("/m/s/in2/xfile"));
	CHECK(exists("/m/peer/in2/xfile"));
	CHECK(!exists("/m/priv/in/xfile"));
	CHECK_EQ(rr(umount("/m/s/in2")), 0);
	put("vfs_mounts: second namespace\n");

	/* A busy mount refuses umount; a lazy one goes from the tree while its open file keeps working. */
	CHECK_EQ(bind("/m/c", "/m/lazy", 0), 0);
	long fd = rr(open("/m/lazy/cfile", O_RDWR));
	CHECK(fd >= 0);
	CHECK_EQ(rr(umount("/m/lazy")), -EBUSY);
	CHECK_EQ(rr(umount2("/m/lazy", MNT_DETACH)), 0);
	CHECK(!exists("/m/lazy/cfile"));
	CHECK(exists("/m/lazy/held"));
	CHECK_EQ(rr(write((int)fd, "kept", 4)), 4);
	CHECK_EQ(rr(lseek((int)fd, 0, SEEK_SET)), 0);
	char buf[8] = { 0 };
	CHECK_EQ(rr(read((int)fd, buf, sizeof(buf))), 4);
	CHECK(!memcmp(buf, "kept", 4));
	close((int)fd);
	put("vfs_mounts: busy and lazy unmounts\n");

	/*
	 * pivot_root in a namespace of its own. The root file system's mount has
	 * no parent, so it cannot be pivoted away (-EINVAL); a recursive bind of
	 * it, made the root with chroot, can: the new root becomes /, the old
	 * one appears at put_old.
	 */
	CHECK_EQ(rr(mkdir("/newroot", 0755)), 0);
	CHECK_EQ(rr(mkdir("/newroot/old", 0755)), 0);
	CHECK_EQ(rr(mkdir("/altroot", 0755)), 0);
	touch("/newroot/marker");
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char cwd[64];
		if (unshare(CLONE_NEWNS))
			_exit(20);
		if (mount(0, "/", 0, MS_REC | MS_PRIVATE, 0))
			_exit(21);
		if (bind("/newroot", "/newroot", 0))
			_exit(22);
		if (syscall(SYS_pivot_root, "/newroot", "/newroot/old") != -1 || errno != EINVAL)
			_exit(23);
		if (bind("/", "/altroot", MS_REC) || chroot("/altroot") || chdir("/newroot"))
			_exit(24);
		if (syscall(SYS_pivot_root, ".", "old"))
			_exit(25);
		if (chdir("/") || !getcwd(cwd, sizeof(cwd)) || strcmp(cwd, "/"))
			_exit(26);
		if (!exists("/marker") || !exists("/old/m/a/f") || exists("/m"))
			_exit(27);
		if (umount2("/old", MNT_DETACH) || exists("/old/m"))
			_exit(28);
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	/* This namespace is untouched. */
	CHECK(exists("/m/a/f"));
	CHECK(exists("/newroot/marker"));
	put("vfs_mounts: pivot_root\n");

	/*
	 * A mount point of this namespace is neither removed nor renamed, nor
	 * renamed over; a directory mounted on only in another namespace is
	 * removed, and the mount there goes with it (its root's ".." is itself).
	 */
	static const char *const mp[] = { "/mp", "/mp/on", "/mp/empty", "/mp/theirs", 0 };
	dirs(mp);
	touch("/mp/file");
	touch("/mp/fon");
	CHECK_EQ(bind("/m/c", "/mp/on", 0), 0);
	CHECK_EQ(bind("/m/c/cfile", "/mp/fon", 0), 0);
	CHECK_EQ(rr(rmdir("/mp/on")), -EBUSY);
	CHECK_EQ(rr(rename("/mp/on", "/mp/moved")), -EBUSY);
	CHECK_EQ(rr(rename("/mp/empty", "/mp/on")), -EBUSY);
	CHECK_EQ(rr(unlink("/mp/fon")), -EBUSY);
	CHECK_EQ(rr(rename("/mp/file", "/mp/fon")), -EBUSY);
	CHECK_EQ(rr(syscall(SYS_renameat2, AT_FDCWD, "/mp/file", AT_FDCWD, "/mp/fon", 2)), -EBUSY);
	CHECK_EQ(rr(umount("/mp/on")), 0);
	CHECK_EQ(rr(umount("/mp/fon")), 0);
	CHECK_EQ(rr(rename("/mp/empty", "/mp/on")), 0);
	CHECK_EQ(rr(unlink("/mp/fon")), 0);
	int ready[2], go[2];
	CHECK(pipe(ready) == 0 && pipe(go) == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct stat root, up;
		char c = 0;
		if (unshare(CLONE_NEWNS) || mount(0, "/", 0, MS_REC | MS_PRIVATE, 0))
			_exit(30);
		if (bind("/m/c", "/mp/theirs", 0))
			_exit(31);
		int fd = open("/mp/theirs", O_RDONLY | O_DIRECTORY);
		if (fd < 0 || fstat(fd, &root) || fstatat(fd, "..", &up, 0))
			_exit(32);
		/* Mounted: ".." of its root is the mount point's parent. */
		if (up.st_ino == root.st_ino)
			_exit(33);
		if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(34);
		if (fstatat(fd, "..", &up, 0))
			_exit(35);
		if (up.st_ino != root.st_ino || up.st_dev != root.st_dev)
			_exit(36);
		_exit(0);
	}
	char c = 0;
	CHECK_EQ(rr(read(ready[0], &c, 1)), 1);
	CHECK_EQ(rr(rmdir("/mp/theirs")), 0);
	CHECK_EQ(rr(write(go[1], &c, 1)), 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	put("vfs_mounts: mount points and removed names\n");
	return 0;
}
