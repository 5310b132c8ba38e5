/*
 * Whole-file reads into kernel memory: module loading from a descriptor,
 * kexec images, firmware and policies read a file in one go while writes to
 * it are refused, so the security hooks see exactly the bytes used.
 */
#pragma once
#include <varno/types.h>

struct file;

/* Why a file is read (handed to the security hooks). */
enum kernel_read_file_id {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_FIRMWARE_PREALLOC_BUFFER = 2, /* the caller supplies the buffer */
	READING_MODULE = 3,
	READING_KEXEC_IMAGE = 4,
	READING_KEXEC_INITRAMFS = 5,
	READING_POLICY = 6,
	READING_MAX_ID = 7,
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads all of file into *buf (vmalloc'ed here unless the id is
 * READING_FIRMWARE_PREALLOC_BUFFER; free with vfree) and its length into
 * *size. max_size 0 means no maximum. Returns 0 or a negative error.
 */
int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size,
		     enum kernel_read_file_id id);
int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
			       enum kernel_read_file_id id);
int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size,
			     enum kernel_read_file_id id);

#ifdef __cplusplus
}
#endif
