/*
 * Byte layouts of register addresses and values: the packed formats that
 * put a register and its value into a few bytes together, and the plain
 * 8/16/24/32/64-bit writers and readers in big, little and native order
 * (native is little-endian on this processor).
 */
#include "internal.h"

namespace {

template <typename T>
void put_be(void *buf, T v)
{
	u8 *b = static_cast<u8 *>(buf);
	for (size_t i = 0; i < sizeof(T); i++)
		b[i] = (u8)(v >> (8 * (sizeof(T) - 1 - i)));
}

template <typename T>
void put_le(void *buf, T v)
{
	u8 *b = static_cast<u8 *>(buf);
	for (size_t i = 0; i < sizeof(T); i++)
		b[i] = (u8)(v >> (8 * i));
}

template <typename T>
T get_be(const void *buf)
{
	const u8 *b = static_cast<const u8 *>(buf);
	T v = 0;
	for (size_t i = 0; i < sizeof(T); i++)
		v = (T)((v << 8) | b[i]);
	return v;
}

template <typename T>
T get_le(const void *buf)
{
	const u8 *b = static_cast<const u8 *>(buf);
	T v = 0;
	for (size_t i = sizeof(T); i-- > 0;)
		v = (T)((v << 8) | b[i]);
	return v;
}

template <typename T>
void reverse_bytes(void *buf)
{
	u8 *b = static_cast<u8 *>(buf);
	for (size_t i = 0; i < sizeof(T) / 2; i++) {
		u8 x = b[i];
		b[i] = b[sizeof(T) - 1 - i];
		b[sizeof(T) - 1 - i] = x;
	}
}

} // namespace

extern "C" {

void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	*static_cast<u8 *>(map->work_buf) = (u8)((reg << 6) | val);
}

void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	put_be<u16>(map->work_buf, (u16)((reg << 12) | val));
}

void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	put_be<u16>(map->work_buf, (u16)((reg << 9) | val));
}

void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	u8 *out = static_cast<u8 *>(map->work_buf);
	out[2] = (u8)val;
	out[1] = (u8)((val >> 8) | (reg << 6));
	out[0] = (u8)(reg >> 2);
}

void regmap_format_8(void *buf, unsigned int val, unsigned int shift)
{
	*static_cast<u8 *>(buf) = (u8)(val << shift);
}

void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift) { put_be<u16>(buf, (u16)(val << shift)); }
void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift) { put_le<u16>(buf, (u16)(val << shift)); }
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift) { put_le<u16>(buf, (u16)(val << shift)); }

void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = static_cast<u8 *>(buf);
	unsigned int v = val << shift;
	b[0] = (u8)(v >> 16);
	b[1] = (u8)(v >> 8);
	b[2] = (u8)v;
}

void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift) { put_be<u32>(buf, val << shift); }
void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift) { put_le<u32>(buf, val << shift); }
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift) { put_le<u32>(buf, val << shift); }
void regmap_format_64_be(void *buf, unsigned int val, unsigned int shift) { put_be<u64>(buf, (u64)val << shift); }
void regmap_format_64_le(void *buf, unsigned int val, unsigned int shift) { put_le<u64>(buf, (u64)val << shift); }
void regmap_format_64_native(void *buf, unsigned int val, unsigned int shift) { put_le<u64>(buf, (u64)val << shift); }

unsigned int regmap_parse_8(const void *buf) { return *static_cast<const u8 *>(buf); }
unsigned int regmap_parse_16_be(const void *buf) { return get_be<u16>(buf); }
unsigned int regmap_parse_16_le(const void *buf) { return get_le<u16>(buf); }
unsigned int regmap_parse_16_native(const void *buf) { return get_le<u16>(buf); }

unsigned int regmap_parse_24(const void *buf)
{
	const u8 *b = static_cast<const u8 *>(buf);
	return ((unsigned int)b[0] << 16) | ((unsigned int)b[1] << 8) | b[2];
}

unsigned int regmap_parse_32_be(const void *buf) { return get_be<u32>(buf); }
unsigned int regmap_parse_32_le(const void *buf) { return get_le<u32>(buf); }
unsigned int regmap_parse_32_native(const void *buf) { return get_le<u32>(buf); }
unsigned int regmap_parse_64_be(const void *buf) { return (unsigned int)get_be<u64>(buf); }
unsigned int regmap_parse_64_le(const void *buf) { return (unsigned int)get_le<u64>(buf); }
unsigned int regmap_parse_64_native(const void *buf) { return (unsigned int)get_le<u64>(buf); }

void regmap_parse_16_be_inplace(void *buf) { reverse_bytes<u16>(buf); }
void regmap_parse_32_be_inplace(void *buf) { reverse_bytes<u32>(buf); }
void regmap_parse_64_be_inplace(void *buf) { reverse_bytes<u64>(buf); }
void regmap_parse_16_le_inplace(void *buf) {}
void regmap_parse_32_le_inplace(void *buf) {}
void regmap_parse_64_le_inplace(void *buf) {}
void regmap_parse_inplace_noop(void *buf) {}

} // extern "C"
