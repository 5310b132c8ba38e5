/* The advice values of fadvise64(2): how a program will use a range of a file. */
#pragma once

#define POSIX_FADV_NORMAL	0	/* no advice: the device's readahead */
#define POSIX_FADV_RANDOM	1	/* read only what is asked */
#define POSIX_FADV_SEQUENTIAL	2	/* read far ahead */
#define POSIX_FADV_WILLNEED	3	/* read the range in now */
#define POSIX_FADV_DONTNEED	4	/* write back and drop the range's clean pages */
#define POSIX_FADV_NOREUSE	5	/* accepted, no effect */
