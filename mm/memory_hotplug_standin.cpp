/*
 * STAND-IN for page retirement until it lands: pages are not retired, soft
 * off-lining refuses and a reported memory error is not handled.
 */
#include <varno/memory_hotplug.h>
#include <varno/errno.h>
#include <varno/mm.h>

extern "C" int soft_offline_page(struct page *page, int flags)
{
	return -EBUSY;
}

