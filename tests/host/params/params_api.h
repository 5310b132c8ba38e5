/*
 * The parameter interface as the host test sees it: the kernel's own
 * headers, with the names the host C library also has renamed
 * (host_prefix.h). fake_layout() reports the sizes and offsets the kernel
 * sources were compiled with, and the tests check them against these.
 */
#pragma once
#include "host_prefix.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include "host_unprefix.h"
