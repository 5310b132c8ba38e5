/*
 * STAND-INs for the subsystems start-up reaches that are not built yet.
 * Each one fails the way the real call fails on a system that has none of
 * that subsystem, so the boot ends honestly in the "No working init found"
 * panic. Each comment names the subsystem whose work replaces the stand-in;
 * the weak ones are replaced simply by linking the real definition.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include "standins.h"

/* STAND-IN: kernel symbol table (program and module loading). Without it, the address. */
extern "C" __weak int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
