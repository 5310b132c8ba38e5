/*
 * Name lookup: the flags every lookup takes, the kinds of last component and
 * the permission mask bits.
 */
#pragma once
#include <varno/types.h>
#include <varno/path.h>

struct dentry;
struct inode;
struct qstr;

/* Lookup flags. */
#define LK_FOLLOW		0x0001
#define LK_DIRECTORY		0x0002
#define LK_AUTOMOUNT		0x0004
#define LK_PARENT		0x0010
#define LK_REVAL		0x0020
#define LK_RCU			0x0040
#define LK_NO_REVAL		0x0080
#define LK_OPEN			0x0100
#define LK_CREATE		0x0200
#define LK_EXCL			0x0400
#define LK_RENAME_TARGET	0x0800
#define LK_JUMPED		0x1000
#define LK_ROOT			0x2000
#define LK_EMPTY		0x4000

/* Kinds of the last component. */
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

/* Permission mask bits. */
#define MAY_EXEC		0x1
#define MAY_WRITE		0x2
#define MAY_READ		0x4
#define MAY_APPEND		0x8
#define MAY_ACCESS		0x10
#define MAY_OPEN		0x20
#define MAY_CHDIR		0x40
#define MAY_NOT_BLOCK		0x80

/* Links followed (and automounts passed) in one walk, nested walks included. */
#define MAXSYMLINKS		40
