/* The architecture's debugfs directory "x86", in which x86 code creates its files. */
#pragma once

struct dentry;

extern "C" struct dentry *arch_debugfs_dir;
extern "C" int arch_kdebugfs_init(void);
