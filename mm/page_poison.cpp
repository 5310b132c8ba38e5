/*
 * Page poisoning: with "page_poison=on", freed pages are filled with 0xaa and
 * marked in their page extension until they are handed out again, so a
 * write through a stale pointer leaves a visible trace.
 */
#include <varno/page_ext.h>
#include <varno/mm.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/errno.h>

extern "C" {
constinit bool want_page_poisoning = false;
constinit bool __page_poisoning_enabled = false;

int __init early_page_poison_param(char *buf)
{
	if (!buf)
		return -EINVAL;
	return kstrtobool(buf, &want_page_poisoning);
}
}
early_param("page_poison", early_page_poison_param);

extern "C" {

bool page_poisoning_enabled(void)
{
	return __page_poisoning_enabled;
}

bool need_page_poisoning(void)
{
	return want_page_poisoning;
}

void init_page_poisoning(void)
{
	if (want_page_poisoning)
		__page_poisoning_enabled = true;
}

constinit struct page_ext_operations page_poisoning_ops = {
	.offset = 0,
	.size = 0,
	.need = need_page_poisoning,
	.init = init_page_poisoning,
};

bool page_is_poisoned(struct page *page)
{
	struct page_ext *ext = lookup_page_ext(page);

	return ext && test_bit(PAGE_EXT_DEBUG_POISON, &ext->flags);
}

} // extern "C"

namespace {

void poison_page(struct page *page)
{
	struct page_ext *ext = lookup_page_ext(page);

	if (ext)
		__set_bit(PAGE_EXT_DEBUG_POISON, &ext->flags);
	memset(page_address(page), PAGE_POISON, PAGE_SIZE);
}

void unpoison_page(struct page *page)
{
	struct page_ext *ext = lookup_page_ext(page);

	if (ext && test_bit(PAGE_EXT_DEBUG_POISON, &ext->flags))
		__clear_bit(PAGE_EXT_DEBUG_POISON, &ext->flags);
}

} // namespace

extern "C" void kernel_poison_pages(struct page *page, int numpages, int enable)
{
	if (!page_poisoning_enabled())
		return;
	for (int i = 0; i < numpages; i++) {
		if (enable)
			unpoison_page(page + i);
		else
			poison_page(page + i);
	}
}
