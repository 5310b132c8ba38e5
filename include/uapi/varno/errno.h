/* Error numbers of the user ABI. */
#ifndef _UAPI_VARNO_ERRNO_H
#define _UAPI_VARNO_ERRNO_H

/* Numbers the failures that the kernel reports to programs; inside the kernel functions return
   them negated, as the IPsec handler lists do with -EEXIST and -ENOENT. The values are compiled
   into programs, so an existing one cannot be renumbered. They ascend with gaps, such as 41, 44
   and 45, that have no name here. */
#define EPERM            1
#define ENOENT           2
#define ESRCH            3
#define EINTR            4
#define EIO              5
#define ENXIO            6
#define E2BIG            7
#define ENOEXEC          8
#define EBADF            9
#define ECHILD          10
#define EAGAIN          11
#define ENOMEM          12
#define EACCES          13
#define EFAULT          14
#define ENOTBLK         15
#define EBUSY           16
/* The handler lists return this when a member already has the same priority, so two handlers of
   equal priority cannot coexist in one list. */
#define EEXIST          17
#define EXDEV           18
#define ENODEV          19
#define ENOTDIR         20
#define EISDIR          21
/* The IPsec receive lists read -EINVAL from a handler as "not mine" and offer the packet to the
   next member. A handler that has consumed a packet must therefore return something else, or the
   next member would get it too. */
#define EINVAL          22
#define ENFILE          23
#define EMFILE          24
/* Also the conventional answer to an ioctl command that the file does not know. */
#define ENOTTY          25
#define ETXTBSY         26
#define EFBIG           27
#define ENOSPC          28
#define ESPIPE          29
#define EROFS           30
#define EMLINK          31
#define EPIPE           32
#define EDOM            33
#define ERANGE          34
#define EDEADLK         35
#define ENAMETOOLONG    36
#define ENOLCK          37
/* Means that the system call itself is absent, as opposed to a bad argument to one that exists. */
#define ENOSYS          38
#define ENOTEMPTY       39
#define ELOOP           40
#define ENOMSG          42
#define EIDRM           43
#define EL3HLT          46 /* level 3 halted */
#define EBADE           52 /* invalid exchange: ranges differ */
#define EBADR           53 /* invalid request descriptor */
#define ENODATA         61
#define ETIME           62
#define ENONET          64
#define ENOPKG          65
#define EREMOTE         66
#define ENOLINK         67
#define EPROTO          71 /* protocol error */
#define EBADMSG         74 /* not a data message: an authentication tag did not verify */
#define EOVERFLOW       75
#define ELIBBAD         80 /* accessing a corrupted shared library */
#define EILSEQ          84
#define EUSERS          87
#define ENOTSOCK        88
#define EDESTADDRREQ    89
#define EMSGSIZE        90
#define EPROTOTYPE      91
#define ENOPROTOOPT     92
#define EPROTONOSUPPORT 93
#define ESOCKTNOSUPPORT 94
#define EOPNOTSUPP      95
#define EPFNOSUPPORT    96
#define EAFNOSUPPORT    97
#define EADDRINUSE      98
#define EADDRNOTAVAIL   99
#define ENETDOWN       100
#define ENETUNREACH    101
#define ECONNABORTED   103
#define ECONNRESET     104
#define ENOBUFS        105
#define EISCONN        106
#define ENOTCONN       107
#define ESHUTDOWN      108
#define ETOOMANYREFS   109
#define ETIMEDOUT      110
#define ECONNREFUSED   111
#define EHOSTDOWN      112
#define EHOSTUNREACH   113
#define EALREADY       114
#define EINPROGRESS    115
#define ESTALE         116
#define EREMOTEIO      121
#define EDQUOT         122
#define ENOMEDIUM      123
#define EMEDIUMTYPE    124
#define ECANCELED      125
#define ENOKEY         126
#define EKEYEXPIRED    127
#define EKEYREVOKED    128
#define EKEYREJECTED   129
#define EHWPOISON      133

#endif
