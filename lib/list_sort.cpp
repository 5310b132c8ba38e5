/*
 * Stable bottom-up merge sort of a list_head list: list_sort_inline()'s
 * body (varno/list_sort.h) with a comparison function.
 */
#include <varno/list_sort.h>
#include <varno/printk.h>
#include <varno/export.h>

typedef int (*list_cmp_func_t)(void *priv, struct list_head *a, struct list_head *b);

extern "C" void list_sort_too_long(void)
{
	static bool warned;

	if (!warned) {
		warned = true;
		printk(KERN_DEBUG "list too long for efficiency\n");
	}
}
EXPORT_SYMBOL(list_sort_too_long);

extern "C" void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	list_sort_inline(head, [priv, cmp](struct list_head *a, struct list_head *b) { return cmp(priv, a, b); });
}
EXPORT_SYMBOL(list_sort);
