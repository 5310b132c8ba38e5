/*
 * The ioctl commands every file answers (close-on-exec, non-blocking and
 * asynchronous switches, size queries), numbered as on terminals, and the
 * terminal requests themselves.
 */
#pragma once

#define FIONCLEX	0x5450 /* clear close-on-exec */
#define FIOCLEX		0x5451 /* set close-on-exec */
#define FIOASYNC	0x5452 /* int: non-zero sets FASYNC */
#define FIOQSIZE	0x5460 /* 64-bit bytes used */

/* Terminal requests (sized forms carry the size of their record). */
#define TCGETS		0x5401	/* struct termios */
#define TCSETS		0x5402
#define TCSETSW		0x5403	/* after output drained */
#define TCSETSF		0x5404	/* after output drained, input flushed */
#define TCGETA		0x5405	/* struct termio */
#define TCSETA		0x5406
#define TCSETAW		0x5407
#define TCSETAF		0x5408
#define TCSBRK		0x5409
#define TCXONC		0x540A
#define TCFLSH		0x540B
#define TIOCEXCL	0x540C
#define TIOCNXCL	0x540D
#define TIOCSCTTY	0x540E
#define TIOCGPGRP	0x540F
#define TIOCSPGRP	0x5410
#define TIOCOUTQ	0x5411
#define TIOCSTI		0x5412
#define TIOCGWINSZ	0x5413
#define TIOCSWINSZ	0x5414
#define TIOCMGET	0x5415
#define TIOCMBIS	0x5416
#define TIOCMBIC	0x5417
#define TIOCMSET	0x5418
#define TIOCGSOFTCAR	0x5419
#define TIOCSSOFTCAR	0x541A
#define FIONREAD	0x541B	/* bytes readable */
#define TIOCINQ		FIONREAD
#define TIOCVARNO	0x541C	/* the virtual consoles' control request (selection, blanking, ...) */
#define TIOCCONS	0x541D
#define TIOCGSERIAL	0x541E
#define TIOCSSERIAL	0x541F
#define TIOCPKT		0x5420
#define FIONBIO		0x5421	/* int: non-zero sets O_NONBLOCK */
#define TIOCNOTTY	0x5422
#define TIOCSETD	0x5423
#define TIOCGETD	0x5424
#define TCSBRKP		0x5425
#define TIOCSBRK	0x5427
#define TIOCCBRK	0x5428
#define TIOCGSID	0x5429
#define TCGETS2		0x802C542A	/* struct termios2 */
#define TCSETS2		0x402C542B
#define TCSETSW2	0x402C542C
#define TCSETSF2	0x402C542D
#define TIOCGRS485	0x542E
#define TIOCSRS485	0x542F
#define TIOCGPTN	0x80045430	/* unsigned int: pty number */
#define TIOCSPTLCK	0x40045431	/* int: lock or unlock the pty slave */
#define TIOCGDEV	0x80045432	/* unsigned int: real device number */
#define TCGETX		0x5432	/* struct termiox */
#define TCSETX		0x5433
#define TCSETXF		0x5434
#define TCSETXW		0x5435
#define TIOCSIG		0x40045436	/* int: signal to the foreground group */
#define TIOCVHANGUP	0x5437
#define TIOCGPKT	0x80045438
#define TIOCGPTLCK	0x80045439
#define TIOCGEXCL	0x80045440
#define TIOCGPTPEER	0x5441
#define TIOCSERCONFIG	0x5453
#define TIOCSERGWILD	0x5454
#define TIOCSERSWILD	0x5455
#define TIOCGLCKTRMIOS	0x5456
#define TIOCSLCKTRMIOS	0x5457
#define TIOCSERGSTRUCT	0x5458
#define TIOCSERGETLSR	0x5459
#define TIOCSERGETMULTI	0x545A
#define TIOCSERSETMULTI	0x545B
#define TIOCMIWAIT	0x545C	/* wait for a modem-line change */
#define TIOCGICOUNT	0x545D	/* struct serial_icounter_struct */

/* Packet-mode status bits (TIOCPKT) */
#define TIOCPKT_DATA		0
#define TIOCPKT_FLUSHREAD	1
#define TIOCPKT_FLUSHWRITE	2
#define TIOCPKT_STOP		4
#define TIOCPKT_START		8
#define TIOCPKT_NOSTOP		16
#define TIOCPKT_DOSTOP		32
#define TIOCPKT_IOCTL		64

