/*
 * CUBIC's cube root: the time its curve takes from the window after a
 * reduction back to the old maximum is the cube root of a 64-bit product,
 * taken in integers by a table of the top bits and one Newton-Raphson step.
 * Pure arithmetic, in a file of its own so that the host tests build it too.
 */
#include <varno/cubic_root.h>
#include <varno/bitops.h>

namespace {

constexpr u8 cubic_root_table[64] = {
	0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156, 157, 161, 164, 168, 170, 173,
	176, 179, 181, 185, 187, 190, 192, 194, 197, 199, 200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222,
	224, 225, 227, 229, 231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

} // namespace

/* The cube root of a, by table and one Newton-Raphson step: within a unit, or half a percent of large roots. */
u32 cubic_root(u64 a)
{
	u32 x, b, shift;

	b = (u32)fls64(a);
	if (b < 7)
		return ((u32)cubic_root_table[(u32)a] + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	shift = (u32)(a >> (b * 3));
	x = ((u32)(((u32)cubic_root_table[shift] + 10) << b)) >> 6;
	x = (2 * x + (u32)(a / ((u64)x * (u64)(x - 1))));
	x = (x * 341) >> 10;
	return x;
}
