/* MAC address text: exactly six colon-separated hex pairs. */
#include <varno/net_utils.h>
#include <varno/hexdump.h>
#include <varno/ctype.h>
#include <varno/string.h>

extern "C" bool mac_pton(const char *s, u8 *mac)
{
	if (strnlen(s, 17) < 17)
		return false;
	for (unsigned int i = 0; i < 6; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != 5 && s[i * 3 + 2] != ':')
			return false;
	}
	/* Only a fully valid text touches the output. */
	for (unsigned int i = 0; i < 6; i++)
		mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
	return true;
}
