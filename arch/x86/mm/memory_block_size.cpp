/*
 * The size of a memory block on x86: one 128 MiB section on machines with
 * less than 64 GiB, else the largest power of two up to 2 GiB that the end
 * of memory is aligned to (fewer, larger blocks on big machines).
 */
#include <varno/memory.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <asm/setup.h>

static constexpr unsigned long MAX_BLOCK_SIZE = 2UL << 30;
static constexpr unsigned long BIG_MACHINE_BYTES = 64UL << 30;

extern "C" unsigned long memory_block_size_bytes(void)
{
	unsigned long boot_mem_end = max_pfn << PAGE_SHIFT;
	unsigned long bz;

	if (boot_mem_end < BIG_MACHINE_BYTES)
		return MIN_MEMORY_BLOCK_SIZE;
	for (bz = MAX_BLOCK_SIZE; bz > MIN_MEMORY_BLOCK_SIZE; bz >>= 1)
		if (!(boot_mem_end & (bz - 1)))
			break;
	return bz;
}
