/*
 * Version-4 (random) UUIDs. Apart from the text conversions, which the
 * format engine uses everywhere, so that those need no random source.
 */
#include <varno/uuid.h>
#include <varno/random.h>
#include <varno/prandom.h>

namespace {

/* Variant 10xxxxxx in byte 8, version 0100 in the high nibble of the version byte. */
void mark_v4(u8 *b, unsigned int version_byte)
{
	b[8] = (u8)((b[8] & 0x3f) | 0x80);
	b[version_byte] = (u8)((b[version_byte] & 0x0f) | 0x40);
}

} /* namespace */

extern "C" void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	mark_v4(uuid, 6);
}

extern "C" void uuid_be_gen(uuid_be *u)
{
	prandom_bytes(u->b, sizeof(u->b));
	mark_v4(u->b, 6);
}

/* The time fields are little-endian here, so the version sits in byte 7. */
extern "C" void uuid_le_gen(uuid_le *u)
{
	prandom_bytes(u->b, sizeof(u->b));
	mark_v4(u->b, 7);
}
