/*
 * The 32-bit image: the hardware-capability note's mask word at 1456, and
 * __kernel_vsyscall (3200), its landing pad (3209), __kernel_sigreturn
 * (3232) and __kernel_rt_sigreturn (3248) where the kernel expects them.
 */
#define VDSO_NOTE_AT (1456 - 20)
#define VDSO_TEXT_AT 3200
#include "vdso-layout.lds.S"

VERSION {
	VARNO_2.5 {
	global:
		__kernel_vsyscall;
		__kernel_sigreturn;
		__kernel_rt_sigreturn;
	local: *;
	};

	VARNO_2.6 {
	global:
		__vdso_clock_gettime;
		__vdso_gettimeofday;
		__vdso_time;
	} VARNO_2.5;
}
