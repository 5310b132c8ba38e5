/* The 64-bit image: its exports, each also under its plain name. */
#include "vdso-layout.lds.S"

VERSION {
	VARNO_2.6 {
	global:
		clock_gettime;
		__vdso_clock_gettime;
		gettimeofday;
		__vdso_gettimeofday;
		getcpu;
		__vdso_getcpu;
		time;
		__vdso_time;
	local: *;
	};
}
