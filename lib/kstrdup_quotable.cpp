/* Copies of strings that are safe to put in a log line: quoting characters become \xNN. */
#include <varno/string_helpers.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <asm/page.h>

extern "C" char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	/* Exactly the characters that would break a quoted log field. */
	static const char esc[] = "\f\n\r\t\v\a\e\\\"";
	const unsigned int flags = ESC_CLASS_HEX;

	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	int dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
	char *dst = (char *)kmalloc((size_t)dlen + 1, gfp);
	if (!dst)
		return nullptr;
	/* Reported through the slow path directly: the caller may be logging from any context. */
	if (unlikely(string_escape_mem(src, slen, dst, (size_t)dlen, flags, esc) != dlen))
		warn_slowpath_null(__FILE__, __LINE__);
	dst[dlen] = '\0';
	return dst;
}

/* A task's command line on one line: the NULs between its arguments become blanks. */
extern "C" char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	char *buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buffer)
		return nullptr;

	int res = get_cmdline(task, buffer, PAGE_SIZE - 1);
	if (res < 0)
		res = 0;
	buffer[res] = '\0';
	/* The argument area may end in padding NULs; they are not separators. */
	while (res > 0 && buffer[res - 1] == '\0')
		res--;
	for (int i = 0; i < res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';

	char *quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

/* Room for the longest path and the " (deleted)" mark. */
#define QUOTABLE_PATH_BUF (4096 + 11)

/*
 * A file's path for a log line. The fixed texts stand for what could not
 * be found, so the message still says which case it was.
 */
extern "C" char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	if (!file)
		return kstrdup("<unknown>", gfp);

	char *temp = (char *)kmalloc(QUOTABLE_PATH_BUF, GFP_KERNEL);
	if (!temp)
		return kstrdup("<no_memory>", gfp);

	char *pathname = file_path(file, temp, QUOTABLE_PATH_BUF);
	char *quoted = IS_ERR(pathname) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(pathname, gfp);
	kfree(temp);
	return quoted;
}
