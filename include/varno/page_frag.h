/*
 * A page being filled piece by piece: the owner (a socket, or a task for the
 * sockets it writes to) copies data in at offset and hands out references
 * to the page; a fresh page is taken when too little room is left.
 */
#pragma once
#include <varno/types.h>

struct page;

struct page_frag {
	struct page *page;
	u32 offset;
	u32 size;
};
