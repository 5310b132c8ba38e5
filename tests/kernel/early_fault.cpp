/*
 * Test hook: "ktest_early_fault" makes the early option pass touch a
 * non-canonical address, so the boot test can see the early exception
 * report that such a fault must produce.
 */
#include <varno/init.h>

static int __init ktest_early_fault(char *arg)
{
	volatile unsigned long *bad = (volatile unsigned long *)0xdead000000000000UL;
	(void)*bad;
	return 0;
}
early_param("ktest_early_fault", ktest_early_fault);
