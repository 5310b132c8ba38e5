/*
 * Process accounting: the record appended to the accounting file for every
 * process that ends (format version 3, 64 bytes, native byte order).
 */
#pragma once
#include <varno/types.h>

/*
 * comp_t: a 3-bit base-8 exponent (bits 13-15) over a 13-bit mantissa; the
 * value is mantissa * 8^exponent.
 */
typedef u16 comp_t;

#define ACCT_COMM 16

struct acct_v3 {
	char ac_flag;           /* AFORK, ASU, ACORE, AXSIG */
	char ac_version;        /* ACCT_VERSION */
	u16 ac_tty;             /* controlling terminal, (major << 8) | minor */
	u32 ac_exitcode;
	u32 ac_uid;
	u32 ac_gid;
	u32 ac_pid;
	u32 ac_ppid;
	u32 ac_btime;           /* start, seconds since the epoch */
	u32 ac_etime;           /* elapsed time in 1/100 s, an IEEE-754 single */
	comp_t ac_utime;        /* user CPU time in 1/100 s */
	comp_t ac_stime;        /* system CPU time in 1/100 s */
	comp_t ac_mem;          /* virtual memory in KB */
	comp_t ac_io;
	comp_t ac_rw;
	comp_t ac_minflt;
	comp_t ac_majflt;
	comp_t ac_swaps;
	char ac_comm[ACCT_COMM];
};

/* ac_flag */
#define AFORK 0x01 /* forked and never exec'd */
#define ASU   0x02 /* used superuser privileges */
#define ACORE 0x08 /* dumped core */
#define AXSIG 0x10 /* killed by a signal */

#define ACCT_VERSION 3
#define ACCT_BYTEORDER 0x00 /* little-endian: the 0x80 marker is clear */
#define AHZ 100
