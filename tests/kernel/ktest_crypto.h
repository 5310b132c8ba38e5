/* /proc/crypto as the crypto suites read it: the whole file, and one driver's block of it. */
#pragma once
#include <varno/gfp.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_procfs.h"

namespace ktest_crypto {

constexpr size_t PROC_BUF = 64 * 1024;

/* The /proc/crypto block of driver name `driver`, or none (the text is modified). */
inline char *proc_block(char *text, const char *driver)
{
	char key[96];
	snprintf(key, sizeof(key), "driver       : %s\n", driver);
	char *p = strstr(text, key);
	if (!p)
		return nullptr;
	/* Back to the block's first line, on to its empty last line. */
	while (p > text && !(p[-1] == '\n' && (p - 1 == text || p[-2] == '\n')))
		p--;
	char *end = strstr(p, "\n\n");
	if (end)
		end[1] = 0;
	return p;
}

inline char *read_proc_crypto()
{
	char *buf = static_cast<char *>(kmalloc(PROC_BUF, GFP_KERNEL));
	if (buf)
		ktest_procfs::read("crypto", buf, PROC_BUF, false);
	return buf;
}

} // namespace ktest_crypto
