/* The log that the fault library's log-changes writes: one entry for each
 * call that changed the logged file or made it durable, in the order the
 * calls were made, each followed by its size bytes. */
#ifndef QUARTET_CHANGE_LOG_H
#define QUARTET_CHANGE_LOG_H

#include <stdint.h>

enum change_kind {
    change_write = 1,     /* size bytes written at offset */
    change_set_record,    /* the attribute set to the size bytes */
    change_remove_record, /* the attribute removed */
    change_cut,           /* the file cut to offset bytes */
    change_flush_bytes,   /* fdatasync */
    change_flush_all,     /* fsync */
};

struct change_entry {
    int32_t kind;
    int32_t unused;
    int64_t offset;
    int64_t size;
};

#endif
