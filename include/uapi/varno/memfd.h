/*
 * memfd_create flags and the seal commands of fcntl with their seal bits,
 * as user programs pass them.
 */
#pragma once

#define MFD_CLOEXEC       0x0001U
#define MFD_ALLOW_SEALING 0x0002U

#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034

#define F_SEAL_SEAL   0x0001 /* no further seals */
#define F_SEAL_SHRINK 0x0002 /* the size may not shrink */
#define F_SEAL_GROW   0x0004 /* the size may not grow */
#define F_SEAL_WRITE  0x0008 /* the contents may not change */
