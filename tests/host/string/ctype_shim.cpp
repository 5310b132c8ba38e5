/*
 * Built with the kernel sources of the test: exposes the inline character
 * tests and case conversions of <varno/ctype.h> as callable functions.
 */
#include <varno/ctype.h>

extern "C" unsigned int ctype_test_classes(int c);
extern "C" int ctype_test_tolower(int c);
extern "C" int ctype_test_toupper(int c);

unsigned int ctype_test_classes(int c)
{
	const bool results[] = {
		isalnum(c), isalpha(c), iscntrl(c), isdigit(c), isgraph(c), islower(c),
		isprint(c), ispunct(c), isspace(c), isupper(c), isxdigit(c),
	};
	unsigned int bits = 0;
	for (unsigned int i = 0; i < sizeof(results) / sizeof(results[0]); i++)
		bits |= (unsigned int)results[i] << i;
	return bits;
}

int ctype_test_tolower(int c)
{
	return tolower(c);
}

int ctype_test_toupper(int c)
{
	return toupper(c);
}
