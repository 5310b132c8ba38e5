/*
 * Capabilities: the user ABI of capget/capset and the capability numbers.
 */
#pragma once
#include <varno/types.h>

/* Pairs each header version with the number of 32-bit data records that go with it: one record for
   version 1, two for versions 2 and 3, which gives 64 bits per set. The capability numbers double
   as bit positions, and the index and mask macros at the end split a number into a record and a
   bit. */
#define _VARNO_CAPABILITY_VERSION_1 0x19980330
#define _VARNO_CAPABILITY_U32S_1    1
#define _VARNO_CAPABILITY_VERSION_2 0x20071026
#define _VARNO_CAPABILITY_U32S_2    2
#define _VARNO_CAPABILITY_VERSION_3 0x20080522
#define _VARNO_CAPABILITY_U32S_3    2

typedef struct __user_cap_header_struct {
	u32 version;
	int pid;
} *cap_user_header_t;

/* With two records the second carries numbers 32 and up, so CAP_SYSLOG (34) is bit 2 there. */
typedef struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
} *cap_user_data_t;

#define CAP_CHOWN            0
#define CAP_DAC_OVERRIDE     1
#define CAP_DAC_READ_SEARCH  2
#define CAP_FOWNER           3
#define CAP_FSETID           4
#define CAP_KILL             5
#define CAP_SETGID           6
#define CAP_SETUID           7
#define CAP_SETPCAP          8
#define CAP_IMMUTABLE  9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST    11
#define CAP_NET_ADMIN        12
#define CAP_NET_RAW          13
#define CAP_IPC_LOCK         14
#define CAP_IPC_OWNER        15
#define CAP_SYS_MODULE       16
#define CAP_SYS_RAWIO        17
#define CAP_SYS_CHROOT       18
#define CAP_SYS_PTRACE       19
#define CAP_SYS_PACCT        20
#define CAP_SYS_ADMIN        21
#define CAP_SYS_BOOT         22
#define CAP_SYS_NICE         23
#define CAP_SYS_RESOURCE     24
#define CAP_SYS_TIME         25
#define CAP_SYS_TTY_CONFIG   26
#define CAP_MKNOD            27
#define CAP_LEASE            28
#define CAP_AUDIT_WRITE      29
#define CAP_AUDIT_CONTROL    30
#define CAP_SETFCAP          31
#define CAP_MAC_OVERRIDE     32
#define CAP_MAC_ADMIN        33
#define CAP_SYSLOG           34
#define CAP_WAKE_ALARM       35
#define CAP_BLOCK_SUSPEND    36
#define CAP_AUDIT_READ       37

/* Must move with the highest number, since cap_valid rejects anything above it. */
#define CAP_LAST_CAP         CAP_AUDIT_READ
/* Evaluates its argument twice. */
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

/* CAP_AUDIT_READ is 37: index 37 >> 5 = 1, mask 1U << 5 = 0x20. */
#define CAP_TO_INDEX(x) ((x) >> 5)
#define CAP_TO_MASK(x)  (1U << ((x) & 31))
