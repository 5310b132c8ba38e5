/* Options and id types of the wait calls (wait4, waitid, waitpid). */
#pragma once

#ifndef WNOHANG
#define WNOHANG         0x00000001
#endif
#ifndef WUNTRACED
#define WUNTRACED       0x00000002
#endif
#ifndef WSTOPPED
#define WSTOPPED        WUNTRACED
#endif
#ifndef WEXITED
#define WEXITED         0x00000004
#endif
#ifndef WCONTINUED
#define WCONTINUED      0x00000008
#endif
#ifndef WNOWAIT
#define WNOWAIT         0x01000000
#endif

#ifndef __WNOTHREAD
#define __WNOTHREAD     0x20000000
#endif
#ifndef __WALL
#define __WALL          0x40000000
#endif
#ifndef __WCLONE
#define __WCLONE        0x80000000
#endif

/* waitid's id types. */
#ifndef P_ALL
#define P_ALL           0
#endif
#ifndef P_PID
#define P_PID           1
#endif
#ifndef P_PGID
#define P_PGID          2
#endif
