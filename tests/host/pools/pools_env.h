/*
 * Declares the captured log lines and the count of warnings raised.
 */
#pragma once
#include "../common/log_lines_host.h"
extern HostLogLines pools_log;
extern int pools_warnings;
