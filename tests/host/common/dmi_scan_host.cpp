/*
 * What the DMI scan reaches in host tests: the break-area reserve, the
 * entropy pool, the stack-dump description and cached mappings of the
 * firmware image; and the made-up machine of tests/kernel/dmi_made_up.h
 * over the real decoder.
 */
#include "common/dmi_scan_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_prefix.h"
#include "../../../drivers/firmware/dmi_scan_internal.h"
#include "../../kernel/dmi_made_up_state.h"
#include <varno/early_ioremap.h>
#include "host_unprefix.h"

namespace {
alignas(8) char brk_area[128 * 1024];
// Offset of the next free byte in brk_area; extend_brk moves it up and dmi_host_reset rewinds it
// to 0.
size_t brk_used;
std::string arch_desc;
unsigned long randomness_bytes;
u8 made_up_table[4096];
DmiState before;
bool installed;
} // namespace

void dmi_host_reset()
{
	brk_used = 0;
	arch_desc.clear();
	randomness_bytes = 0;
	// With brk_used rewound, the old reserve can be handed out again, so the pointer into it is
	// dropped too; null makes dmi_made_up_machine take a new one.
	dmi_alloc_area = nullptr;
	dmi_alloc_used = 0;
	dmi_clear_state();
	memset(smbios_entry_point, 0, sizeof(smbios_entry_point));
	smbios_entry_point_size = 0;
	installed = false;
}

const std::string &dmi_host_arch_desc() { return arch_desc; }
unsigned long dmi_host_randomness_bytes() { return randomness_bytes; }

extern "C" {

void *extend_brk(size_t size, size_t align)
{
	// Rounds up to a power-of-two align: offset 13 with align 8 gives 20 & ~7 = 16. Only the
	// offset is rounded, so the pointer's alignment holds up to the 8 bytes of brk_area itself.
	brk_used = (brk_used + align - 1) & ~(align - 1);
	if (brk_used + size > sizeof(brk_area))
		abort();
	void *p = brk_area + brk_used;
	brk_used += size;
	// A reset rewinds the offset but leaves old bytes behind, so each block is cleared here.
	memset(p, 0, size);
	return p;
}

void add_device_randomness(const void *, unsigned int size)
{
	randomness_bytes += size;
}

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	arch_desc = buf;
}

void *memremap(resource_size_t offset, size_t size, unsigned long)
{
	return early_memremap(offset, size);
}

void memunmap(void *addr)
{
	early_memunmap(addr, 0);
}

void dmi_made_up_machine(const char *const *fields, const struct dmi_made_up_onboard *devs, int ndevs,
			 const u8 *extra, u32 extra_len, u16 extra_count)
{
	if (!dmi_alloc_area)
		dmi_alloc_area = static_cast<char *>(extend_brk(DMI_ALLOC_SIZE, alignof(void *)));
	dmi_made_up_install(before, installed, made_up_table, sizeof(made_up_table), 0, fields, devs, ndevs, extra,
			    extra_len, extra_count);
}

void dmi_made_up_restore(void)
{
	// A second restore in a row, or one after dmi_host_reset, leaves the current state alone.
	if (!installed)
		return;
	before.restore();
	installed = false;
}

} // extern "C"
