/* Formatted strings in freshly allocated memory of exactly the right size. */
#include <varno/string_helpers.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;

	va_copy(aq, ap);
	unsigned int first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	char *p = (char *)kmalloc(first + 1, gfp);
	if (!p)
		return nullptr;

	/* The buffer bounds the second pass, so arguments that grew meanwhile only truncate. */
	unsigned int second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

extern "C" char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

/*
 * Names that are often plain constants ("events", "%s" of a constant) need
 * no copy at all: kstrdup_const shares what lies in read-only data.
 */
extern "C" const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s")) {
		va_list aq;

		va_copy(aq, ap);
		const char *s = kstrdup_const(va_arg(aq, const char *), gfp);
		va_end(aq);
		return s;
	}
	return kvasprintf(gfp, fmt, ap);
}
