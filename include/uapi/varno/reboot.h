/*
 * The reboot system call's user ABI: the guard values a caller must pass as
 * its first two arguments (so that a stray call with random registers cannot
 * stop the machine) and the command codes.
 */
#pragma once

/*
 * The values the C libraries our user programs link (musl, and the one of the
 * distribution's busybox) pass, so that their reboot() reaches us.
 */
/* First argument: this value only. */
#define VARNO_REBOOT_MAGIC1  0xfee1deadU
/* Second argument: any one of these. */
#define VARNO_REBOOT_MAGIC2  672274793U
#define VARNO_REBOOT_MAGIC2A 85072278U
#define VARNO_REBOOT_MAGIC2B 369367448U
#define VARNO_REBOOT_MAGIC2C 537993216U

#define VARNO_REBOOT_CMD_RESTART    0x01234567U
#define VARNO_REBOOT_CMD_HALT       0xCDEF0123U
#define VARNO_REBOOT_CMD_CAD_ON     0x89ABCDEFU
#define VARNO_REBOOT_CMD_CAD_OFF    0x00000000U
#define VARNO_REBOOT_CMD_POWER_OFF  0x4321FEDCU
#define VARNO_REBOOT_CMD_RESTART2   0xA1B2C3D4U
#define VARNO_REBOOT_CMD_SW_SUSPEND 0xD000FCE2U
#define VARNO_REBOOT_CMD_KEXEC      0x45584543U
