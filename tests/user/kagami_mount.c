/*
 * Mounts TYPE from SRC on DIR and unmounts it again, printing each call's
 * outcome ("mount ok", "umount refused: ..."): what KAGAMI's mount checks
 * decide is visible.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: kagami_mount SRC DIR TYPE\n");
		return 2;
	}
	if (mount(argv[1], argv[2], argv[3], 0, NULL)) {
		printf("mount refused: %s\n", strerror(errno));
		return 0;
	}
	printf("mount ok\n");
	if (umount2(argv[2], 0))
		printf("umount refused: %s\n", strerror(errno));
	else
		printf("umount ok\n");
	return 0;
}
