// Internals shared by the files of the request library.
#ifndef RIV5_SS_INTERNAL_H
#define RIV5_SS_INTERNAL_H

#include <libintl.h>
#include <stdio.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ss.h"

#define SS_TEXT(s) dgettext(RIV5_TEXT_DOMAIN, s)

namespace ss {

// The public record plus the storage its pointers refer to.
struct owned_invocation {
    invocation rec{};
    std::string prompt;
    std::vector<const request_table *> tables;  // null-terminated
    std::vector<std::unique_ptr<char[]>> dirs;  // copies of the help directory names
    std::vector<char *> dir_ptrs;               // null-terminated view of `dirs`

    // Points the record's fields at the storage above after any change.
    void sync();
};

// The invocation with this index, or null for an index that was never handed out or was deleted.
owned_invocation *find(int32_t sci_idx);
invocation *find_record(int32_t sci_idx);

// Registers the error table and the message-catalogue lookup for error-table messages.
void init_messages();

// Writes the request listing of an invocation to a stream.
void write_listing(const invocation &inv, FILE *out);

// Process id of the last pager started by ss_pager_create, -1 when none runs.
extern pid_t last_pager_pid;
// Waits for a child, retrying when a signal interrupts the wait.
void wait_child(pid_t pid);

}  // namespace ss

#endif
