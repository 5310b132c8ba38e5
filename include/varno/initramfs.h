/*
 * The initial root file system: the archive built into the image and the
 * unpacker of cpio "newc" archives (plain, padded, concatenated, compressed).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The built-in archive (init/initramfs_data.S). */
extern char __initramfs_start[];
extern unsigned long __initramfs_size;

/*
 * Unpacks buf[0..len) into the current root and current directory of the
 * calling task (with KERNEL_DS: the names are kernel addresses). Returns the
 * first error's text, or nullptr.
 */
char *unpack_to_rootfs(char *buf, unsigned long len);

#ifdef __cplusplus
}
#endif
