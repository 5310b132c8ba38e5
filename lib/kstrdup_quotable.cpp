/* Copies of strings that are safe to put in a log line: quoting characters become \xNN. */
#include <varno/string_helpers.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/string.h>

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
