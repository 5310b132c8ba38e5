/* Core-dump modes of an address space (what a credential change resets). */
#pragma once

struct mm_struct;

#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER    1
#define SUID_DUMP_ROOT    2

#ifdef __cplusplus
extern "C" {
#endif

extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);

#ifdef __cplusplus
}
#endif
