/*
 * The BIOS keeps data below 1 MiB that no allocator may hand out: the
 * extended BIOS data area at the top of base memory and everything from
 * there to the end of the first megabyte (video memory, ROMs). Firmware
 * reports of where base memory ends are not trusted blindly: implausible
 * values fall back to the conservative 0x9F000.
 */
#include <varno/init.h>
#include <varno/memblock.h>
#include <asm/bios_ebda.h>
#include <asm/page.h>
#include <asm/x86_init.h>

namespace {

constexpr unsigned int BIOS_START_MIN = 0x20000;  /* 128 KiB: no BIOS claims more */
constexpr unsigned int BIOS_START_MAX = 0x9f000;  /* 636 KiB: the usual top of base memory */
constexpr unsigned int BIOS_END = 0x100000;

/* The base-memory word at 0x413 is not 2-byte aligned: read it bytewise. */
unsigned int read_bda_word(unsigned long phys)
{
	const volatile u8 *p = static_cast<const volatile u8 *>(__va(phys));
	return p[0] | (unsigned int)p[1] << 8;
}

} // namespace

extern "C" void __init reserve_bios_regions(void)
{
	if (!x86_platform.legacy.reserve_bios_regions)
		return;

	unsigned int bios_start = read_bda_word(BIOS_RAM_SIZE_KB_PTR) << 10;
	if (bios_start < BIOS_START_MIN || bios_start > BIOS_START_MAX)
		bios_start = BIOS_START_MAX;

	unsigned int ebda_start = read_bda_word(BIOS_EBDA_SEGMENT) << 4;
	if (ebda_start >= BIOS_START_MIN && ebda_start < bios_start)
		bios_start = ebda_start;

	memblock_reserve(bios_start, BIOS_END - bios_start);
}
