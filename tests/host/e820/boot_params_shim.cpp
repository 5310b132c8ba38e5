/*
 * Built with the kernel sources: the zero page the code under test reads, and the accessors
 * the tests fill it through.
 */
#include <asm/bootparam.h>
#include <asm/e820.h>

struct boot_params boot_params;

extern "C" {

void test_bp_reset(void)
{
	__builtin_memset(&boot_params, 0, sizeof(boot_params));
}

struct e820entry *test_bp_e820_map(void)
{
	return boot_params.e820_map;
}

u8 *test_bp_e820_entries(void)
{
	return &boot_params.e820_entries;
}

void test_bp_set_legacy_sizes(u32 alt_mem_k, u16 ext_mem_k)
{
	boot_params.alt_mem_k = alt_mem_k;
	boot_params.screen_info.ext_mem_k = ext_mem_k;
}

}
