/*
 * Puts one of the test image's user programs (cmake/user_programs.cmake)
 * into the file system as an executable file, for suites that have the
 * kernel execute it by path (user-mode helpers, core-dump helpers).
 */
#pragma once
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/string.h>

/* The program table (the layout cmake/user_programs.cmake generates). */
struct ktest_image_entry {
	const char *name;
	const unsigned char *start;
	const unsigned char *end;
};
extern "C" const struct ktest_image_entry uprog_images[];

namespace ktest_image_file {

/* Writes program name to path (mode 0755): 0 or a negative error. */
inline int write(const char *name, const char *path)
{
	const struct ktest_image_entry *img = uprog_images;
	while (img->name && strcmp(img->name, name))
		img++;
	if (!img->name)
		return -ENOENT;
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	int err = 0;
	const size_t size = (size_t)(img->end - img->start);
	while ((size_t)pos < size && !err) {
		ssize_t n = __kernel_write(f, (const char *)img->start + pos, size - (size_t)pos, &pos);
		if (n <= 0)
			err = n ? (int)n : -EIO;
	}
	/* Closed at once: exec refuses a file open for writing. */
	get_file(f);
	filp_close(f, nullptr);
	__fput_sync(f);
	return err;
}

} // namespace ktest_image_file
