/*
 * The warning slow path (counted), the preemption count of the host locks,
 * the log (the device stand-in's messages are not looked at here) and
 * constant-string sharing.
 */
#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include "host_unprefix.h"

#include <atomic>

std::atomic<int> fake_warnings{ 0 };

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
void warn_slowpath_fmt(const char *, const int, const char *, ...) { fake_warnings++; }
void warn_slowpath_null(const char *, const int) { fake_warnings++; }
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args)
{
	return 0;
}
}

/*
 * Constant-string sharing: genalloc_const_name stands for a string in the
 * image's read-only data, which kstrdup_const hands back uncopied and
 * kfree_const must never free; anything else is copied on the host heap.
 */
extern const char genalloc_const_name[] = "rodata-pool";

static bool in_const_area(const void *p)
{
	return (const char *)p >= genalloc_const_name &&
	       (const char *)p < genalloc_const_name + sizeof(genalloc_const_name);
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
