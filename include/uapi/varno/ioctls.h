/*
 * The ioctl commands every file answers (close-on-exec, non-blocking and
 * asynchronous switches, size queries), numbered as on terminals.
 */
#pragma once

#define FIONREAD	0x541B /* bytes readable */
#define FIONBIO		0x5421 /* int: non-zero sets O_NONBLOCK */
#define FIONCLEX	0x5450 /* clear close-on-exec */
#define FIOCLEX		0x5451 /* set close-on-exec */
#define FIOASYNC	0x5452 /* int: non-zero sets FASYNC */
#define FIOQSIZE	0x5460 /* 64-bit bytes used */
