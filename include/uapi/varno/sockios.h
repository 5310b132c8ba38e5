/* Socket ioctl commands. */
#pragma once

#define FIOSETOWN	0x8901
#define SIOCSPGRP	0x8902
#define FIOGETOWN	0x8903
#define SIOCGPGRP	0x8904
#define SIOCATMARK	0x8905
#define SIOCGSTAMP	0x8906
#define SIOCGSTAMPNS	0x8907

#define SIOCADDRT	0x890B
#define SIOCDELRT	0x890C
#define SIOCGIFNAME	0x8910
#define SIOCGIFCONF	0x8912

#define SIOCGIFBR	0x8940
#define SIOCSIFBR	0x8941
#define SIOCGIFTXQLEN	0x8942
#define SIOCSIFTXQLEN	0x8943
#define SIOCETHTOOL	0x8946
/* A device's PHY: its address, and a register read or written. */
#define SIOCGMIIPHY	0x8947
#define SIOCGMIIREG	0x8948
#define SIOCSMIIREG	0x8949
#define SIOCWANDEV	0x894A
#define SIOCOUTQNSD	0x894B /* bytes queued and not yet sent */

#define SIOCGIFMAP	0x8970
#define SIOCSIFMAP	0x8971

#define SIOCADDDLCI	0x8980
#define SIOCDELDLCI	0x8981
#define SIOCGIFVLAN	0x8982
#define SIOCSIFVLAN	0x8983

/* Bonding-device requests. */
#define SIOCBONDENSLAVE		0x8990
#define SIOCBONDRELEASE		0x8991
#define SIOCBONDSETHWADDR	0x8992
#define SIOCBONDSLAVEINFOQUERY	0x8993
#define SIOCBONDINFOQUERY	0x8994
#define SIOCBONDCHANGEACTIVE	0x8995

#define SIOCBRADDBR	0x89A0
#define SIOCBRDELBR	0x89A1
/* A port added to or removed from a bridge device. */
#define SIOCBRADDIF	0x89A2
#define SIOCBRDELIF	0x89A3
/* A device's hardware time-stamping settings (struct hwtstamp_config behind ifr_data). */
#define SIOCSHWTSTAMP	0x89B0
#define SIOCGHWTSTAMP	0x89B1

/* Device-private and wireless command ranges. */
#define SIOCDEVPRIVATE	0x89F0
#define SIOCPROTOPRIVATE 0x89E0
#define SIOCIWFIRST	0x8B00
#define SIOCIWLAST	0x8BFF
