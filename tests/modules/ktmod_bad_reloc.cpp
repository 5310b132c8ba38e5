/*
 * Test module: takes a kernel address as a 32-bit zero-extended immediate,
 * a relocation that cannot hold it (code not built for the kernel's memory
 * model).
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/string.h>

static int __init ktmod_bad_reloc_init(void)
{
	unsigned int v;
	asm volatile("movl $memcpy, %0" : "=r"(v));
	return (int)(v & 0);
}

module_init(ktmod_bad_reloc_init);
MODULE_LICENSE("GPL");
