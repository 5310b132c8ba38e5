/*
 * Where the resource allocator may not place new memory windows on a PC:
 * the BIOS ROM's top 2 MiB below 4 GiB and every range of the firmware
 * memory map. A window that overlaps such a range keeps its larger side.
 */
#include <varno/ioport.h>
#include <asm/e820.h>

namespace {

constexpr resource_size_t BIOS_ROM_BASE = 0xffe00000;
constexpr resource_size_t BIOS_ROM_END = 0xffffffff;

void resource_clip(struct resource *res, resource_size_t start, resource_size_t end)
{
	resource_size_t low = 0, high = 0;

	if (res->end < start || res->start > end)
		return; /* no overlap */

	if (res->start < start)
		low = start - res->start;
	if (res->end > end)
		high = res->end - end;

	/* A window inside the range ends up empty (start > end). */
	if (low > high)
		res->end = start - 1;
	else
		res->start = end + 1;
}

} // namespace

extern "C" void arch_remove_reservations(struct resource *avail)
{
	if (!(avail->flags & IORESOURCE_MEM))
		return;

	resource_clip(avail, BIOS_ROM_BASE, BIOS_ROM_END);
	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *entry = &e820->map[i];
		resource_clip(avail, entry->addr, entry->addr + entry->size - 1);
	}
}
