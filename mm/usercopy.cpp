/*
 * Hardening of copies between user and kernel memory: before a copy, the
 * kernel side must be one plausible object (not a wrapped or null pointer,
 * inside one slab object, inside the current stack, not kernel text). A
 * copy that fails the check stops the system: it is an exploit attempt or a
 * serious bug, and carrying on would leak or corrupt kernel memory.
 */
#include <varno/slab.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/vmalloc.h>
#include <asm/page.h>
#include <asm/setup.h>

enum {
	BAD_STACK = -1,
	NOT_STACK = 0,
	GOOD_FRAME = 1,
	GOOD_STACK = 2,
};

#ifdef __VARNO_HOST_TEST
/* Host tests say where "the task's" stack is. */
extern "C" const void *host_current_stack(void);
extern "C" bool physmem_host_contains(const void *p, size_t len);
static const void *current_stack_base() { return host_current_stack(); }
#else
/* The current task's stack, also when an interrupt runs on a stack of its own. */
static const void *current_stack_base() { return task_stack_page(current); }
#endif

static bool overlaps(const void *ptr, unsigned long n, unsigned long low, unsigned long high)
{
	unsigned long check_low = (unsigned long)ptr;
	unsigned long check_high = check_low + n;
	return check_low < high && check_high > low;
}

static const char *check_kernel_text_object(const void *ptr, unsigned long n)
{
	unsigned long textlow = (unsigned long)_stext;
	unsigned long texthigh = (unsigned long)_etext;

	if (overlaps(ptr, n, textlow, texthigh))
		return "<kernel text>";

#ifndef __VARNO_HOST_TEST
	unsigned long textlow_linear = (unsigned long)__va(__pa(textlow));
	if (textlow_linear == textlow)
		return nullptr;
	unsigned long texthigh_linear = (unsigned long)__va(__pa(texthigh));
	if (overlaps(ptr, n, textlow_linear, texthigh_linear))
		return "<linear kernel text>";
#endif
	return nullptr;
}

static const char *check_heap_object(const void *ptr, unsigned long n)
{
	if (is_vmalloc_or_module_addr(ptr))
		return nullptr;
#ifdef __VARNO_HOST_TEST
	if (!physmem_host_contains(ptr, 1))
		return nullptr;
#else
	if (!virt_addr_valid(ptr))
		return nullptr;
#endif
	struct page *page = compound_head(virt_to_page(ptr));
	if (PageSlab(page))
		return __check_heap_object(ptr, n, page);
	return nullptr;
}

static void report_usercopy(const void *ptr, unsigned long len, bool to_user, const char *type)
{
	pr_emerg("usercopy: kernel memory %s attempt detected %s %p (%s) (%lu bytes)\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", ptr,
		 type ? type : "unknown", len);
	BUG();
}

extern "C" {

int check_stack_object(const void *obj, unsigned long len)
{
	const char *stack = (const char *)current_stack_base();
	const char *stackend = stack + THREAD_SIZE;
	const char *o = (const char *)obj;

	if (o + len <= stack || o >= stackend)
		return NOT_STACK;
	if (o < stack || o + len > stackend)
		return BAD_STACK;
	return GOOD_STACK;
}

/* Untraced: the code patcher runs it while breakpoints sit on the traced sites it changes. */
notrace void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	const char *err;

	if (!n)
		return;
	if ((unsigned long)ptr + n < (unsigned long)ptr) {
		err = "<wrapped address>";
		goto report;
	}
	if (ZERO_OR_NULL_PTR(ptr)) {
		err = "<null>";
		goto report;
	}
	err = check_heap_object(ptr, n);
	if (err)
		goto report;

	switch (check_stack_object(ptr, n)) {
	case NOT_STACK:
		break;
	case GOOD_FRAME:
	case GOOD_STACK:
		return;
	default:
		err = "<process stack>";
		goto report;
	}

	err = check_kernel_text_object(ptr, n);
	if (!err)
		return;
report:
	report_usercopy(ptr, n, to_user, err);
}
EXPORT_SYMBOL(__check_object_size);

} // extern "C"
