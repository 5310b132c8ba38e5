/*
 * The archive built into the image: a plain cpio "newc" archive holding
 * the directory "dev" (0755), the console node "dev/console" (char 5:1,
 * 0600), the directory "root" (0700) and the trailer, all owned by 0:0.
 * It is unpacked into rootfs before the boot loader's image, so a system
 * whose image lacks them still has a console to open.
 *
 * Header fields, 8 hex digits each after the magic "070701": ino, mode,
 * uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor,
 * rdevminor, namesize, check. Name plus header end on a multiple of 4.
 */
	.section .init.rodata, "a"
	.balign 4
	.globl __initramfs_start
__initramfs_start:
	.ascii "070701" "00000001" "000041ED" "00000000" "00000000" "00000002" "00000000" "00000000"
	.ascii "00000000" "00000000" "00000000" "00000000" "00000004" "00000000"
	.asciz "dev"
	.zero 2
	.ascii "070701" "00000002" "00002180" "00000000" "00000000" "00000001" "00000000" "00000000"
	.ascii "00000000" "00000000" "00000005" "00000001" "0000000C" "00000000"
	.asciz "dev/console"
	.zero 2
	.ascii "070701" "00000003" "000041C0" "00000000" "00000000" "00000002" "00000000" "00000000"
	.ascii "00000000" "00000000" "00000000" "00000000" "00000005" "00000000"
	.asciz "root"
	.zero 1
	.ascii "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
	.ascii "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000"
	.asciz "TRAILER!!!"
	.zero 3
__initramfs_end:

	.balign 8
	.globl __initramfs_size
__initramfs_size:
	.quad __initramfs_end - __initramfs_start
	.section .note.GNU-stack, "", @progbits
