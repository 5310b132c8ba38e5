/* A piece of a page, as block requests and page iterators describe data. */
#pragma once
#include <varno/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};
static_assert(sizeof(struct bio_vec) == 16);
