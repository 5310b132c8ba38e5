/* The ChaCha20 block function: 20 rounds over a 16-word state. */
#include <varno/chacha20.h>

namespace {

// The shift must stay within 1 to 31, since 0 or 32 would shift a 32-bit value by its full width.
inline u32 rol32(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

} // namespace

extern "C" void chacha20_block(u32 *state, void *stream)
{
	u32 x[16];
	for (int i = 0; i < 16; i++)
		x[i] = state[i];

	// Each pass is two rounds, first the four columns and then the four diagonals, so ten passes
	// make twenty.
	for (int i = 0; i < 10; i++) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}

	u8 *out = static_cast<u8 *>(stream);
	for (int i = 0; i < 16; i++) {
		// Adding the input words back keeps the rounds from being run backwards from the output.
		u32 w = x[i] + state[i]; /* stored little-endian, as on x86 */
		__builtin_memcpy(out + 4 * i, &w, sizeof(w));
	}

	// Word 12 is the block counter, so the next call yields the next block.
	state[12]++;
}
