/*
 * The rules of the TPM command sets that need no chip: how long each
 * ordinal may take, and how a TPM 1.2's reported timeouts are mended.
 */
#include "tpm_tables.h"

namespace tpm {
namespace {

struct ordinal_range {
	u16 first;
	u16 last;
	enum tpm_duration cls;
};

/* TPM 1.2 ordinals 0 to 242 by duration class; every ordinal not listed is undefined. */
constexpr ordinal_range TPM1_ORDINALS[] = {
	{10, 11, TPM_SHORT}, {12, 12, TPM_MEDIUM}, {13, 14, TPM_LONG}, {15, 15, TPM_MEDIUM},
	{16, 17, TPM_SHORT}, {18, 18, TPM_MEDIUM}, {19, 19, TPM_LONG}, {20, 21, TPM_SHORT},
	{22, 24, TPM_MEDIUM}, {25, 26, TPM_SHORT}, {27, 27, TPM_MEDIUM}, {28, 29, TPM_SHORT},
	{30, 30, TPM_MEDIUM}, {31, 31, TPM_LONG}, {32, 32, TPM_MEDIUM}, {33, 35, TPM_SHORT},
	{36, 37, TPM_MEDIUM}, {40, 40, TPM_MEDIUM}, {41, 41, TPM_LONG}, {42, 42, TPM_MEDIUM},
	{43, 48, TPM_SHORT}, {49, 49, TPM_LONG}, {50, 51, TPM_MEDIUM}, {60, 62, TPM_MEDIUM},
	{63, 64, TPM_SHORT}, {65, 65, TPM_MEDIUM}, {70, 71, TPM_SHORT}, {80, 80, TPM_LONG},
	{82, 82, TPM_MEDIUM}, {83, 83, TPM_LONG}, {84, 84, TPM_SHORT}, {90, 94, TPM_SHORT},
	{100, 100, TPM_MEDIUM}, {101, 102, TPM_SHORT}, {110, 117, TPM_SHORT}, {120, 121, TPM_LONG},
	{122, 122, TPM_MEDIUM}, {124, 126, TPM_SHORT}, {127, 127, TPM_LONG}, {128, 130, TPM_SHORT},
	{131, 131, TPM_MEDIUM}, {133, 133, TPM_SHORT}, {134, 134, TPM_MEDIUM}, {140, 141, TPM_SHORT},
	{150, 150, TPM_SHORT}, {151, 152, TPM_MEDIUM}, {153, 154, TPM_SHORT}, {160, 163, TPM_SHORT},
	{170, 170, TPM_LONG}, {180, 180, TPM_MEDIUM}, {181, 181, TPM_SHORT}, {182, 185, TPM_MEDIUM},
	{186, 186, TPM_SHORT}, {200, 200, TPM_SHORT}, {204, 209, TPM_SHORT}, {210, 210, TPM_MEDIUM},
	{212, 214, TPM_MEDIUM}, {216, 216, TPM_MEDIUM}, {219, 224, TPM_SHORT}, {230, 230, TPM_SHORT},
	{231, 231, TPM_LONG}, {232, 232, TPM_MEDIUM}, {240, 240, TPM_SHORT}, {242, 242, TPM_MEDIUM},
};

/* TPM 2.0 codes 0x11F to 0x18F with a class; no code is short. */
constexpr ordinal_range TPM2_ORDINALS[] = {
	{0x121, 0x121, TPM_LONG}, {0x129, 0x129, TPM_LONG}, {0x13E, 0x13E, TPM_MEDIUM},
	{0x143, 0x143, TPM_LONG}, {0x144, 0x144, TPM_MEDIUM}, {0x14E, 0x14E, TPM_LONG},
	{0x15C, 0x15C, TPM_MEDIUM}, {0x177, 0x177, TPM_LONG}, {0x17A, 0x17A, TPM_MEDIUM},
	{0x17B, 0x17B, TPM_LONG}, {0x182, 0x182, TPM_MEDIUM}, {0x185, 0x186, TPM_MEDIUM},
};

template <size_t N> constexpr bool sorted_disjoint(const ordinal_range (&t)[N])
{
	for (size_t i = 0; i < N; i++) {
		if (t[i].first > t[i].last)
			return false;
		if (i && t[i - 1].last >= t[i].first)
			return false;
	}
	return true;
}
static_assert(sorted_disjoint(TPM1_ORDINALS) && TPM1_ORDINALS[sizeof(TPM1_ORDINALS) / sizeof(TPM1_ORDINALS[0]) - 1].last < TPM_MAX_ORDINAL);
static_assert(sorted_disjoint(TPM2_ORDINALS));

template <size_t N> enum tpm_duration lookup(const ordinal_range (&t)[N], u32 ordinal)
{
	for (const ordinal_range &r : t)
		if (ordinal >= r.first && ordinal <= r.last)
			return r.cls;
	return TPM_UNDEFINED;
}

} // namespace

enum tpm_duration tpm1_ordinal_class(u32 ordinal)
{
	if (ordinal >= TPM_MAX_ORDINAL)
		return TPM_UNDEFINED;
	return lookup(TPM1_ORDINALS, ordinal);
}

enum tpm_duration tpm2_ordinal_class(u32 code)
{
	if (code < TPM2_CC_TABLE_FIRST || code > TPM2_CC_TABLE_LAST)
		return TPM_UNDEFINED;
	return lookup(TPM2_ORDINALS, code);
}

unsigned long duration_ticks(enum tpm_duration cls, const unsigned long *durations)
{
	if (cls == TPM_UNDEFINED)
		return TPM_DEFAULT_DURATION_TICKS;
	const unsigned long d = durations[cls];
	if ((int)d <= 0)
		return TPM_DEFAULT_DURATION_TICKS;
	return d;
}

bool adjust_timeouts(unsigned long reported[4], const unsigned long defaults[4], bool adjusted)
{
	if (adjusted)
		return true;
	/*
	 * A TPM that counts in milliseconds reports an A below a second's worth
	 * of microseconds. Only what it reported is scaled: a default put in for
	 * a zero is in microseconds already, and scaled it would wait 1000
	 * times too long.
	 */
	if (reported[0] > 0 && reported[0] < 1000) {
		for (int i = 0; i < 4; i++)
			reported[i] *= 1000;
		adjusted = true;
	}
	for (int i = 0; i < 4; i++) {
		if (reported[i] == 0) {
			reported[i] = defaults[i];
			adjusted = true;
		}
	}
	return adjusted;
}

} // namespace tpm
