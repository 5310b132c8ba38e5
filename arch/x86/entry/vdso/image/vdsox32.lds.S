/* The x32 image: the same functions, without the plain-name aliases. */
#include "vdso-layout.lds.S"

VERSION {
	VARNO_2.6 {
	global:
		__vdso_clock_gettime;
		__vdso_gettimeofday;
		__vdso_getcpu;
		__vdso_time;
	local: *;
	};
}
