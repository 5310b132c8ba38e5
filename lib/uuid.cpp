/* UUID text: validation and conversion to either binary byte order. */
#include <varno/uuid.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/hexdump.h>

extern "C" {
const u8 uuid_le_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_be_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
}

namespace {

/* Where each hex pair of the text starts. */
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int uuid_to_bin(const char *uuid, u8 *b, const u8 *index)
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;
	for (unsigned int i = 0; i < 16; i++) {
		int hi = hex_digit_value(uuid[si[i]]);
		int lo = hex_digit_value(uuid[si[i] + 1]);
		b[index[i]] = (u8)((hi << 4) | lo);
	}
	return 0;
}

} /* namespace */

extern "C" bool uuid_is_valid(const char *uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			/* A NUL is not a digit, so a short text stops here. */
			return false;
		}
	}
	return true;
}

extern "C" int uuid_le_to_bin(const char *uuid, uuid_le *u)
{
	return uuid_to_bin(uuid, u->b, uuid_le_index);
}

extern "C" int uuid_be_to_bin(const char *uuid, uuid_be *u)
{
	return uuid_to_bin(uuid, u->b, uuid_be_index);
}
