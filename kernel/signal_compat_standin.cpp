/*
 * STAND-IN for the 32-bit siginfo writer until the signal code provides
 * it: it knows only the child-status records that waitid reports (signal
 * number, error, code, then pid, uid and status at the 32-bit offsets).
 */
#include <varno/compat.h>
#include <varno/uaccess.h>
#include <varno/errno.h>

extern "C" int copy_siginfo_to_user32(void __user *to, const struct siginfo *from)
{
	const int *native = reinterpret_cast<const int *>(from);
	/* Native child fields: pid, uid, status at 16, 20, 24; 32-bit ones at 12, 16, 20. */
	const s32 words[6] = { from->si_signo, from->si_errno, (s32)(short)from->si_code, native[4], native[5],
			       native[6] };

	if (!access_ok(VERIFY_WRITE, to, 128))
		return -EFAULT;
	return __copy_to_user(to, words, sizeof(words)) ? -EFAULT : 0;
}
