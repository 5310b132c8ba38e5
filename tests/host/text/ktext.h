/*
 * The text library as the host test sees it: names the host C library also
 * has (sscanf, snprintf, ...) carry the varno_ prefix.
 */
#pragma once
#include <cstddef>
#include <cstdarg>

#include "host_prefix.h"
#include <varno/kstrtox.h>
#include <varno/cmdline.h>
#include <varno/parser.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include "host_unprefix.h"

#include "host_prefix.h"
#include <varno/hexdump.h>
#include <varno/uuid.h>
#include <varno/ucs2_string.h>
#include <varno/bcd.h>
#include <varno/net_utils.h>
#include "host_unprefix.h"

#include <string>
#include <vector>

/* Records logged through the private printk fake (log_capture.cpp), rendered. */
std::vector<std::string> &captured_log();
/* Warning reports (WARN, WARN_ON) seen so far; "" for those without a message. */
std::vector<std::string> &captured_warnings();

#include "host_prefix.h"
#include <varno/string_helpers.h>
#include "host_unprefix.h"

#include "host_prefix.h"
#include <varno/seq_buf.h>
#include "host_unprefix.h"

#include "host_prefix.h"
#include <varno/check_signature.h>
#include "host_unprefix.h"

/* Calls into the fake random sources (random_env.cpp). */
extern int strong_random_calls, pseudo_random_calls;

#include "host_prefix.h"
#include <varno/ioport.h>
#include "host_unprefix.h"

#include "host_prefix.h"
#include <varno/mmdebug.h>
#include "host_unprefix.h"
