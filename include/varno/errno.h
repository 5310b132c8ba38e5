/* Kernel-internal error numbers on top of the user ABI's. */
#pragma once
#include <uapi/varno/errno.h>

#define ERESTARTSYS       512
#define ERESTARTNOINTR    513
#define ERESTARTNOHAND    514
#define ENOIOCTLCMD       515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER      517
#define EOPENSTALE        518
#define ENOTSUPP          524
#define ETOOSMALL         525
