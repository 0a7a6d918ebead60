#pragma once

// The link's log lines. The fuzz build has no logger, and logs nothing.
#ifdef NORVO_LINK_NO_LOG
#define NORVO_LINK_WARN(...) \
    do {                     \
    } while (false)
#define NORVO_LINK_DEBUG(...) \
    do {                      \
    } while (false)
#else
#include "observe/log.hpp"
#define NORVO_LINK_WARN(...) NORVO_WARN("norvo_link", __VA_ARGS__)
#define NORVO_LINK_DEBUG(...) NORVO_DEBUG("norvo_link", __VA_ARGS__)
#endif
