/*
 * /proc mounted for the run of a test program, by the program itself when
 * the boot has not mounted it, and left as it was found at the end. Needs
 * nothing else of the shared test headers, so any program can take it.
 */
#ifndef PROC_MOUNT_H
#define PROC_MOUNT_H

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static int proc_mounted_here;

/* /proc mounted, by this program when nobody did; a failure ends the program with status 1. */
static inline void proc_mount(void)
{
	static const char msg[] = "FAIL: mount proc\n";
	struct stat st;

	if (stat("/proc/self/stat", &st) == 0)
		return;
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, 0) != 0) {
		if (write(1, msg, sizeof(msg) - 1) < 0)
			_exit(1);
		_exit(1);
	}
	proc_mounted_here = 1;
}

/* Leaves the mounts as they were. */
static inline void proc_unmount(void)
{
	if (proc_mounted_here)
		umount2("/proc", MNT_DETACH);
}

#endif
