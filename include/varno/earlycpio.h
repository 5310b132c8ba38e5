/* Find a file in an uncompressed newc cpio archive in place (lib/earlycpio.cpp). */
#pragma once

#include <varno/types.h>

#define MAX_CPIO_FILE_NAME 18

struct cpio_data {
	void *data;
	size_t size;
	char name[MAX_CPIO_FILE_NAME];
};

#ifdef __cplusplus
extern "C" {
#endif
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
#ifdef __cplusplus
}
#endif
