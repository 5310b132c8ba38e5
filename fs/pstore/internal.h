/* What the pstore file system and its registration share (and their tests see). */
#pragma once
#include <varno/pstore.h>

#define PSTORE_MAGIC 0x6165676c

#ifdef __cplusplus
extern "C" {
#endif
extern struct pstore_info *psinfo;
extern unsigned long kmsg_bytes;
extern char *big_oops_buf;
extern size_t big_oops_buf_sz;
extern int pstore_update_ms;
extern char *backend;

void pstore_set_kmsg_bytes(int bytes);
void pstore_get_records(int quiet);
int pstore_mkfile(enum pstore_type_id type, const char *psname, u64 id, int count, char *data,
		  bool compressed, size_t size, struct timespec64 time, struct pstore_info *psi);
bool pstore_is_mounted(void);
/* The one compression back end. */
int pstore_compress(const void *in, void *out, size_t inlen, size_t outlen);
int pstore_decompress(void *in, void *out, size_t inlen, size_t outlen);
#ifdef __cplusplus
}
#endif
