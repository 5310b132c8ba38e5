/*
 * Replaces ioremap_change_attr with a recorder that counts calls, keeps the last arguments and
 * returns the result a test has set.
 */
#include "memtype_env.h"

#include "host_prefix.h"
#include <varno/mm.h>
#include <asm/pat.h>
#include "host_unprefix.h"

int fake_change_attr_calls, fake_change_attr_result;
uint64_t fake_change_attr_vaddr, fake_change_attr_size;
int fake_change_attr_mode;

extern "C" {
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	fake_change_attr_calls++;
	fake_change_attr_vaddr = vaddr;
	fake_change_attr_size = size;
	fake_change_attr_mode = pcm;
	return fake_change_attr_result;
}
}

void memtype_env_reset()
{
	fake_ram_reset();
	fake_change_attr_calls = fake_change_attr_result = 0;
	fake_change_attr_vaddr = fake_change_attr_size = 0;
	// No cache mode is negative, so -1 shows that no call has been recorded since the reset.
	fake_change_attr_mode = -1;
}
