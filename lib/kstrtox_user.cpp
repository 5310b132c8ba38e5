/*
 * Strict conversions of text written by user space (/proc, /sys, parameter
 * files). Kept apart from the converters themselves, which run everywhere,
 * because these copy from user memory and so may fault and sleep.
 */
#include <varno/kstrtox.h>
#include <varno/kernel.h>
#include <varno/uaccess.h>

namespace {

/*
 * A sign, every bit as an octal-sized digit and a newline: no valid text
 * of a T is longer, so a longer write is cut and then rejected as garbage.
 */
template <typename T>
constexpr size_t user_text_max = 1 + 8 * sizeof(T) + 1;

template <typename T, int (*conv)(const char *, unsigned int, T *)>
int from_user(const char __user *s, size_t count, unsigned int base, T *res)
{
	char buf[user_text_max<T> + 1];

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return conv(buf, base, res);
}

} /* namespace */

#define KSTRTO_FROM_USER(name, type)                                                   \
	extern "C" int name##_from_user(const char __user *s, size_t count,           \
					unsigned int base, type *res)                  \
	{                                                                              \
		return from_user<type, name>(s, count, base, res);                    \
	}

KSTRTO_FROM_USER(kstrtoull, unsigned long long)
KSTRTO_FROM_USER(kstrtoul, unsigned long)
KSTRTO_FROM_USER(kstrtouint, unsigned int)
KSTRTO_FROM_USER(kstrtou16, u16)
KSTRTO_FROM_USER(kstrtou8, u8)
KSTRTO_FROM_USER(kstrtoll, long long)
KSTRTO_FROM_USER(kstrtol, long)
KSTRTO_FROM_USER(kstrtoint, int)
KSTRTO_FROM_USER(kstrtos16, s16)
KSTRTO_FROM_USER(kstrtos8, s8)

extern "C" int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	/* The answer is in the first two characters; a third only shows it was cut. */
	char buf[4];

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}
