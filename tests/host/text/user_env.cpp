/*
 * User memory for the text tests: host memory, with one range the test
 * marks as faulting, and a record of how many bytes the last copy asked for.
 */
#include "ktext.h"
#include "user_env.h"

#include "host_prefix.h"
#include <varno/uaccess.h>
#include "host_unprefix.h"

unsigned long user_fault_start, user_fault_end;
unsigned long user_last_copy_len;

static bool faults(const void *p)
{
	unsigned long a = (unsigned long)p;
	return a >= user_fault_start && a < user_fault_end;
}

extern "C" mm_segment_t get_fs(void)
{
	return USER_DS;
}

extern "C" unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	char *t = static_cast<char *>(to);
	const char *f = static_cast<const char *>(from);

	user_last_copy_len = len;
	for (unsigned i = 0; i < len; i++) {
		if (faults(f + i) || faults(t + i))
			return len - i;
		t[i] = f[i];
	}
	return 0;
}
