/* PENDING(C): freeze protection of writes until the super-block code lands; deleted at the merge. */
#include <varno/rw.h>

extern "C" void sb_start_write(struct super_block *sb) {}
extern "C" void sb_end_write(struct super_block *sb) {}
