/*
 * What the parts of the file-system core share among themselves and nobody
 * outside fs/ may call. Each area keeps its declarations in its own block.
 */
#pragma once
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>

/* Dentry cache. */

/* Inode cache. */

/* Super blocks and file-system types. */

/* Mounts. */

/* Path walk and permission. */

/* Open files and name operations. */

/* Attributes, directory reading, extended attributes and ACLs. */
