/*
 * Memory protection keys of an address space: allocation, the key an area
 * gets from mprotect, and the rights a new key starts with.
 */
#pragma once
#include <varno/mm_space.h>
#include <uapi/varno/mman-calls.h>
#include <asm/pkeys.h>

static inline bool arch_pkeys_supported_flags(unsigned long init_val)
{
	return !(init_val & ~(unsigned long)PKEY_ACCESS_MASK);
}
