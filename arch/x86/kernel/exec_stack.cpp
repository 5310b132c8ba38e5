/*
 * The random offset of a new program's stack pointer below its strings.
 */
#include <asm/exec.h>
#include <varno/mm_fault.h>
#include <varno/personality.h>
#include <varno/random.h>
#include <varno/sched.h>

extern "C" unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_int() % 8192;
	return sp & ~0xfUL;
}
