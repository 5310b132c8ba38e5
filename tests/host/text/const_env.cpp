/*
 * Constant-string sharing for the text tests: const_area stands for the
 * image's read-only data; everything else is copied with the host kstrdup.
 */
#include "ktext.h"
#include "const_env.h"

const char const_area[32] = "hello\0world";

static bool in_const_area(const void *p)
{
	return (const char *)p >= const_area && (const char *)p < const_area + sizeof(const_area);
}

extern "C" const char *kstrdup_const(const char *s, gfp_t gfp)
{
	return in_const_area(s) ? s : kstrdup(s, gfp);
}

extern "C" void kfree_const(const void *x)
{
	if (!in_const_area(x))
		kfree(x);
}
