#include <varno/reciprocal_div.h>

extern "C" struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	/* Bit length of d - 1: 0 for d = 1, 32 for d > 2^31. */
	int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));

	m /= d;
	m++;
	R.m = (u32)m;
	R.sh1 = (u8)(l < 1 ? l : 1);
	R.sh2 = (u8)(l > 1 ? l - 1 : 0);
	return R;
}
