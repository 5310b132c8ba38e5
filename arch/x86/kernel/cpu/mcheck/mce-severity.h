/*
 * The grading table of Intel-style processors: one row per bit pattern,
 * tried in order; the first row that matches gives the grade.
 */
#pragma once
#include <asm/mce.h>

/* Whether software error recovery must be there. */
enum { SER_REQUIRED = 1, NO_SER = 2 };
/* The context the error hit. */
enum { IN_KERNEL = 1, IN_USER = 2, IN_KERNEL_RECOV = 3 };
/* Graded by the exception handler or by the poller. */
enum { EXCP_CONTEXT = 1, NO_EXCP = 2 };

struct severity {
	u64 mask;        /* status bits tested */
	u64 result;      /* their required value */
	u8 sev;          /* grade */
	u8 mcgmask;      /* MCG_STATUS bits tested */
	u8 mcgres;       /* their required value */
	u8 ser;
	u8 context;
	u8 excp;
	u8 covered;      /* matched at least once */
	const char *msg;
};

extern "C" {
extern struct severity severities[];
int mce_severity_table_len(void);
}
