// Log lines of the library: syslog, with the caller's ident and facility.
// Every line starts "<source>:<line> ", the source being the file's own name
// as the log lines know it (https_request, register_api_key, get_api_key).
// The messages that zavo-apikey explains are named from log_messages.h.
#ifndef ZAVO_CLOUDSERVICE_LOG_H
#define ZAVO_CLOUDSERVICE_LOG_H

#include <syslog.h>

#include "log_messages.h"

// Each source file defines kLogSource before using CS_LOG.
#define CS_LOG(priority, format, ...) \
    syslog((priority), CS_LOG_PREFIX format, kLogSource, __LINE__, ##__VA_ARGS__)

#endif
