/*
 * The console control request (TIOCVARNO): its argument begins with a
 * subcommand byte; what follows depends on the subcommand.
 */
#ifndef _UAPI_VARNO_TIOCL_H
#define _UAPI_VARNO_TIOCL_H

#define TIOCL_SETSEL		2	/* set the selection: struct tiocl_selection at offset 1 */
#define TIOCL_SELCHAR		0	/* characters */
#define TIOCL_SELWORD		1	/* whole words */
#define TIOCL_SELLINE		2	/* whole lines */
#define TIOCL_SELPOINTER	3	/* only mark the pointer */
#define TIOCL_SELCLEAR		4	/* clear the selection */
#define TIOCL_SELMOUSEREPORT	16	/* report the button (bits 0-3) to a program that asked */
#define TIOCL_SELBUTTONMASK	15
#define TIOCL_PASTESEL		3	/* paste the selection into this terminal */
#define TIOCL_UNBLANKSCREEN	4	/* unblank the screen */
#define TIOCL_SELLOADLUT	5	/* the word-character table: 32 bytes at offset 4 */
#define TIOCL_GETSHIFTSTATE	6	/* the keyboard's shift state, one byte written at offset 0 */
#define TIOCL_GETMOUSEREPORTING	7	/* the foreground console's mouse reporting, one byte at offset 0 */
#define TIOCL_SETVESABLANK	10	/* blanking mode 0-3 in the byte at offset 1 */
#define TIOCL_SETKMSGREDIRECT	11	/* kernel messages to the console in the byte at offset 1 */
#define TIOCL_GETFGCONSOLE	12	/* the foreground console (0-based), as the result */
#define TIOCL_SCROLLCONSOLE	13	/* scroll the view by the int at offset 4 (0: half a screen) */
#define TIOCL_BLANKSCREEN	14	/* blank until explicitly unblanked */
#define TIOCL_BLANKEDSCREEN	15	/* the blanked console (1-based) or 0, as the result */
#define TIOCL_GETKMSGREDIRECT	17	/* the kernel-message console, one byte at offset 0 */

/* The record after the subcommand byte of TIOCL_SETSEL; coordinates count from 1. */
struct tiocl_selection {
	unsigned short xs;	/* start column */
	unsigned short ys;	/* start row */
	unsigned short xe;	/* end column */
	unsigned short ye;	/* end row */
	unsigned short sel_mode;
};

#endif
