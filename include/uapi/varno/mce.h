/*
 * Machine-check records as /dev/mcelog hands them out: one record is 104
 * bytes, little-endian, without implicit padding; a read returns whole
 * records of the log. The ioctls report the record size, the log length
 * and the log's flags (read and cleared at once).
 */
#ifndef _UAPI_VARNO_MCE_H
#define _UAPI_VARNO_MCE_H

struct mce {
	unsigned long long status;    /* MCi_STATUS of the bank */
	unsigned long long misc;      /* MCi_MISC, 0 when not valid */
	unsigned long long addr;      /* MCi_ADDR, 0 when not valid */
	unsigned long long mcgstatus; /* MCG_STATUS at the event */
	unsigned long long ip;        /* interrupted instruction pointer, 0 when unknown */
	unsigned long long tsc;       /* time-stamp counter, 0 when not taken */
	unsigned long long time;      /* wall-clock seconds */
	unsigned char cpuvendor;      /* vendor of the boot CPU (0 Intel, 2 AMD, ...) */
	unsigned char inject_flags;   /* for an error injector */
	unsigned char severity;       /* grade when it was stored, else 0 */
	unsigned char pad;
	unsigned int cpuid;           /* CPUID leaf 1 EAX of the logging CPU */
	unsigned char cs;             /* code segment of the interrupted context */
	unsigned char bank;           /* bank number; 128 for thermal events */
	unsigned char cpu;            /* CPU number, low 8 bits */
	unsigned char finished;       /* the log entry is complete */
	unsigned int extcpu;          /* CPU number */
	unsigned int socketid;        /* physical package */
	unsigned int apicid;          /* initial APIC id */
	unsigned long long mcgcap;    /* MCG_CAP */
	unsigned long long synd;      /* AMD scalable banks: syndrome */
	unsigned long long ipid;      /* AMD scalable banks: IPID */
};

#define MCE_LOG_LEN 32
#define MCE_LOG_SIGNATURE "MACHINECHECK"

/* Log flags: bit 0 set when a record was dropped because the log was full. */
#define MCE_OVERFLOW 0

/* Each stores an int at the argument. */
#define MCE_IOC_RECORD_LEN     0x80044d01
#define MCE_IOC_LOG_LEN        0x80044d02
#define MCE_IOC_GETCLEAR_FLAGS 0x80044d03

#endif
