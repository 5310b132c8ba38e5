/*
 * The list links for the test side: the kernel's types header clashes with
 * the host C library's (both define __le64 and friends), and the list header
 * needs nothing else from it.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <varno/compiler.h>

struct list_head {
	struct list_head *next, *prev;
};

struct hlist_node {
	struct hlist_node *next, **pprev;
};

struct hlist_head {
	struct hlist_node *first;
};
