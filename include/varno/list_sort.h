/* Stable merge sort of a list_head list, without allocation. */
#pragma once
#include <varno/list.h>

#ifdef __cplusplus
extern "C" {
#endif
void list_sort(void *priv, struct list_head *head,
	       int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
#ifdef __cplusplus
}
#endif
