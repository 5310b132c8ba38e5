/* Shared by the patching code and its host tests. */
#pragma once
#include <asm/alternative.h>
#include <varno/printk.h>

/* Every patch step is reported at debug level with "debug-alternative". */
#define alt_debug(fn, fmt, ...)                                                      \
	do {                                                                         \
		if (debug_alternative)                                               \
			printk(KERN_DEBUG "%s: " fmt "\n", fn, ##__VA_ARGS__);       \
	} while (0)

/* "<addr>: <what>: " and the bytes, when debugging. */
void alt_dump_insn(const char *what, const void *addr, const u8 *bytes, unsigned len);

/*
 * The bytes a site of record a becomes when its feature is present: the
 * replacement, relocated to instr (CALL and JMP displacements), padded with
 * NOPs to the site's length. Returns the number of bytes built.
 */
unsigned alt_build_patch(const struct alt_instr *a, const u8 *instr, const u8 *replacement,
			 u8 *insnbuf);
