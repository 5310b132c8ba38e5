/*
 * The character-class table: ASCII plus the ISO 8859-1 upper half. Built at
 * compile time from the class ranges so each range is written once and can
 * be read against the character set; 0x80..0x9F (the C1 controls) stay
 * unclassified.
 */
#include <varno/ctype.h>

namespace {

struct Range {
	unsigned char lo, hi, bits;
};

constexpr Range ctype_ranges[] = {
	{ 'A', 'Z', _U },   { 0xC0, 0xD6, _U }, { 0xD8, 0xDE, _U },
	{ 'a', 'z', _L },   { 0xDF, 0xF6, _L }, { 0xF8, 0xFF, _L },
	{ '0', '9', _D },
	{ 0x00, 0x1F, _C }, { 0x7F, 0x7F, _C },
	{ 0x21, 0x2F, _P }, { 0x3A, 0x40, _P }, { 0x5B, 0x60, _P }, { 0x7B, 0x7E, _P },
	{ 0xA1, 0xBF, _P }, { 0xD7, 0xD7, _P }, { 0xF7, 0xF7, _P },
	{ 0x09, 0x0D, _S }, { 0x20, 0x20, _S | _SP }, { 0xA0, 0xA0, _S | _SP },
	{ 'A', 'F', _X },   { 'a', 'f', _X },
};

struct CtypeTable {
	unsigned char v[256];
};

constexpr CtypeTable build_ctype()
{
	CtypeTable t{};
	for (const Range &r : ctype_ranges)
		for (unsigned int c = r.lo; c <= r.hi; c++)
			t.v[c] |= r.bits;
	return t;
}

constexpr CtypeTable ctype_table = build_ctype();

static_assert(ctype_table.v[0x80] == 0 && ctype_table.v[0x9F] == 0);
static_assert(ctype_table.v[' '] == (_S | _SP));

} // namespace

extern "C" {
constinit const unsigned char _ctype[256] = {
#define C8(i) ctype_table.v[i], ctype_table.v[i + 1], ctype_table.v[i + 2], ctype_table.v[i + 3], \
	ctype_table.v[i + 4], ctype_table.v[i + 5], ctype_table.v[i + 6], ctype_table.v[i + 7]
#define C64(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
	C64(0), C64(64), C64(128), C64(192)
#undef C64
#undef C8
};
}
