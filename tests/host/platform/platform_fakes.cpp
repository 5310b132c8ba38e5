/*
 * What the PC platform pieces call, for the host: the resource tree and
 * boot-memory reservations recorded, a CMOS array, the firmware memory map,
 * the platform tables and the fault-tolerant read over the host RAM.
 */
#include <varno/ioport.h>
#include <varno/memblock.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/percpu.h>
#include <varno/string.h>
#include <varno/mc146818rtc.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/x86_init.h>
#include "platform_fakes.h"

extern "C" {

struct platform_fake_claim platform_fake_claims[16];
int platform_fake_nr_claims;
uint64_t platform_fake_reserved_base, platform_fake_reserved_size;
int platform_fake_nr_reserves;
unsigned char platform_fake_cmos[128];
int platform_fake_cmos_writes;
int platform_fake_legacy_hook_calls;
int platform_fake_nr_maps;

struct resource iomem_resource = { .start = 0, .end = ~0ULL, .name = "PCI mem", .flags = IORESOURCE_MEM };
struct boot_params boot_params;
struct x86_platform_ops x86_platform;
static struct e820map host_e820;
struct e820map *e820 = &host_e820;
DEFINE_SPINLOCK(rtc_lock);
DEFINE_PER_CPU(int, __preempt_count);

void platform_fake_reset(void)
{
	platform_fake_nr_claims = 0;
	platform_fake_nr_reserves = 0;
	platform_fake_reserved_base = platform_fake_reserved_size = 0;
	platform_fake_cmos_writes = 0;
	platform_fake_legacy_hook_calls = 0;
}

void platform_fake_legacy_hook(void)
{
	platform_fake_legacy_hook_calls++;
}

int request_resource(struct resource *root, struct resource *new_res)
{
	if (platform_fake_nr_claims < 16)
		platform_fake_claims[platform_fake_nr_claims++] = { new_res->name, new_res->start, new_res->end };
	return 0;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	platform_fake_nr_reserves++;
	platform_fake_reserved_base = base;
	platform_fake_reserved_size = size;
	return 0;
}

char *physmem_host_base(void); /* tests/host/common/physmem_host.h */

/* Uncached mappings of the first megabyte are plain pointers into the host RAM standing for it. */
void *ioremap_nocache(resource_size_t offset, unsigned long size)
{
	platform_fake_nr_maps++;
	return physmem_host_base() + offset;
}

void iounmap(volatile void *addr)
{
	platform_fake_nr_maps--;
}

long probe_kernel_read(void *dst, const void *src, size_t size)
{
	memcpy(dst, src, size);
	return 0;
}

unsigned char rtc_cmos_read(unsigned char addr)
{
	return platform_fake_cmos[addr & 127];
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	platform_fake_cmos_writes++;
	platform_fake_cmos[addr & 127] = val;
}

} // extern "C"
