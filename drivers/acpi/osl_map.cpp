/*
 * Physical-memory mapping for ACPI: the boot-time table mapper until start-up
 * switches to permanent mapping, then a shared, reference-counted list of
 * mapped ranges (acpi_ioremaps). Writers hold acpi_ioremap_lock; the
 * register accessors that may not sleep look ranges up under RCU.
 */
#include <varno/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <asm/io.h>
#include <asm/page.h>

namespace {

constexpr u64 MAP_PAGE = 4096;

constinit LIST_HEAD(acpi_ioremaps);
constinit DEFINE_MUTEX(acpi_ioremap_lock);

/*
 * Whether [addr, addr + size) lies within [start, start + len). Written so
 * that no sum can wrap: a firmware address near the top of the address
 * space must not match a record below it.
 */
bool range_within(u64 start, u64 len, u64 addr, u64 size)
{
	return addr >= start && size <= len && addr - start <= len - size;
}

struct acpi_ioremap *find_by_phys(acpi_physical_address phys, acpi_size size)
{
	struct acpi_ioremap *map;

	list_for_each_entry_rcu(map, &acpi_ioremaps, list)
		if (range_within(map->phys, map->size, phys, size))
			return map;
	return nullptr;
}

struct acpi_ioremap *find_by_virt(void *virt, acpi_size size)
{
	struct acpi_ioremap *map;
	auto v = reinterpret_cast<unsigned long>(virt);

	list_for_each_entry_rcu(map, &acpi_ioremaps, list)
		if (range_within(reinterpret_cast<unsigned long>(map->virt), map->size, v, size))
			return map;
	return nullptr;
}

/* A RAM page is reached through the direct mapping; anything else is mapped. */
void *map_range(u64 pg_off, u64 pg_sz)
{
	if (page_is_ram(pg_off >> PAGE_SHIFT)) {
		if (pg_sz > MAP_PAGE)
			return nullptr;
		return __va(pg_off);
	}
	return ioremap_cache(pg_off, pg_sz);
}

void unmap_range(struct acpi_ioremap *map)
{
	if (!page_is_ram(map->phys >> PAGE_SHIFT))
		iounmap(map->virt);
}

/* Drops one reference under the lock; true when the record is now unlinked. */
bool drop_ref(struct acpi_ioremap *map)
{
	if (--map->refcount)
		return false;
	list_del_rcu(&map->list);
	return true;
}

void free_unlinked(struct acpi_ioremap *map)
{
	synchronize_rcu_expedited();
	unmap_range(map);
	kfree(map);
}

bool width_ok(u32 width)
{
	return width == 8 || width == 16 || width == 32 || width == 64;
}

void read_width(void *virt, u64 *value, u32 width)
{
	switch (width) {
	case 8:
		*reinterpret_cast<u8 *>(value) = readb(virt);
		break;
	case 16:
		*reinterpret_cast<u16 *>(value) = readw(virt);
		break;
	case 32:
		*reinterpret_cast<u32 *>(value) = readl(virt);
		break;
	default:
		*value = readq(virt);
		break;
	}
}

void write_width(void *virt, u64 value, u32 width)
{
	switch (width) {
	case 8:
		writeb((u8)value, virt);
		break;
	case 16:
		writew((u16)value, virt);
		break;
	case 32:
		writel((u32)value, virt);
		break;
	default:
		writeq(value, virt);
		break;
	}
}

/* The virtual address of [phys, phys + bytes) in a live record, under RCU. */
void *lookup_rcu(acpi_physical_address phys, u32 bytes)
{
	struct acpi_ioremap *map = find_by_phys(phys, bytes);

	return map ? static_cast<u8 *>(map->virt) + (phys - map->phys) : nullptr;
}

/*
 * Runs op on the register at phys: through its live mapping when one covers
 * it (without sleeping), else through a temporary mapping of width/8 bytes.
 */
template <typename Op>
acpi_status access_phys(acpi_physical_address phys, u32 width, Op op)
{
	if (!width_ok(width))
		return AE_BAD_PARAMETER;
	rcu_read_lock();
	void *virt = lookup_rcu(phys, width / 8);
	if (virt) {
		op(virt);
		rcu_read_unlock();
		return AE_OK;
	}
	rcu_read_unlock();
	virt = ioremap_cache(phys, width / 8);
	if (!virt)
		return AE_BAD_ADDRESS;
	op(virt);
	iounmap(virt);
	return AE_OK;
}

} // namespace

extern "C" {

void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap)
		return __acpi_map_table((unsigned long)phys, (unsigned long)size);
	if (!size || phys + size < phys)
		return nullptr;

	MutexGuard guard(acpi_ioremap_lock);
	struct acpi_ioremap *map = find_by_phys(phys, size);
	if (map) {
		map->refcount++;
		return static_cast<u8 *>(map->virt) + (phys - map->phys);
	}
	map = static_cast<struct acpi_ioremap *>(kzalloc(sizeof(*map), GFP_KERNEL));
	if (!map)
		return nullptr;
	u64 pg_off = phys & ~(MAP_PAGE - 1);
	u64 pg_sz = ((phys + size - 1) | (MAP_PAGE - 1)) + 1 - pg_off;
	void *virt = map_range(pg_off, pg_sz);
	if (!virt) {
		kfree(map);
		return nullptr;
	}
	INIT_LIST_HEAD(&map->list);
	map->virt = virt;
	map->phys = pg_off;
	map->size = pg_sz;
	map->refcount = 1;
	list_add_tail_rcu(&map->list, &acpi_ioremaps);
	return static_cast<u8 *>(virt) + (phys - pg_off);
}

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
	return acpi_os_map_iomem(phys, size);
}

void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap) {
		__acpi_unmap_table(virt, (unsigned long)size);
		return;
	}
	struct acpi_ioremap *map;
	bool gone;
	{
		MutexGuard guard(acpi_ioremap_lock);
		map = find_by_virt(virt, size);
		if (!map) {
			WARN(true, "ACPI: %s: bad address %p\n", __func__, virt);
			return;
		}
		gone = drop_ref(map);
	}
	if (gone)
		free_unlinked(map);
}

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
	acpi_os_unmap_iomem(virt, size);
}

void early_acpi_os_unmap_memory(void *virt, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(virt, (unsigned long)size);
}

void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size)
{
	MutexGuard guard(acpi_ioremap_lock);
	struct acpi_ioremap *map = find_by_phys(phys, size);
	if (!map)
		return nullptr;
	map->refcount++;
	return static_cast<u8 *>(map->virt) + (phys - map->phys);
}

int acpi_os_map_generic_address(struct acpi_generic_address *gas)
{
	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return 0;
	u64 addr = gas->address;
	if (!addr || !gas->bit_width)
		return -EINVAL;
	return acpi_os_map_iomem(addr, gas->bit_width / 8) ? 0 : -EIO;
}

void acpi_os_unmap_generic_address(struct acpi_generic_address *gas)
{
	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return;
	u64 addr = gas->address;
	if (!addr || !gas->bit_width)
		return;
	struct acpi_ioremap *map;
	bool gone;
	{
		MutexGuard guard(acpi_ioremap_lock);
		map = find_by_phys(addr, gas->bit_width / 8);
		if (!map)
			return;
		gone = drop_ref(map);
	}
	if (gone)
		free_unlinked(map);
}

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
	u64 scratch = 0;

	if (!value)
		value = &scratch;
	return access_phys(phys, width, [&](void *virt) { read_width(virt, value, width); });
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
	return access_phys(phys, width, [&](void *virt) { write_width(virt, value, width); });
}

} // extern "C"
