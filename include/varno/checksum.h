/*
 * Ones'-complement running sums: adding and removing a block's sum from a
 * packet checksum kept in the unfolded 32-bit form.
 */
#pragma once
#include <varno/types.h>
#include <asm/checksum_64.h>

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = (u32)csum;

	res += (u32)addend;
	return (__wsum)(res + (res < (u32)addend));
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
	return csum_add(csum, ~addend);
}
