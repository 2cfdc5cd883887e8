// The help request and the help directories it searches.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "ss_internal.h"

namespace {

// Bounds the stack buffers for the usage text and for the file path.
constexpr size_t path_size = 1024;

}  // namespace

// With no argument it lists the requests, and with one it pages that topic's file; any other count
// prints the usage.
extern "C" void ss_help(int32_t argc, char **argv, int32_t sci_idx, void *info) {
    invocation *inv = ss::find_record(sci_idx);
    if (!inv)
        return;
    if (argc == 1) {
        ss_list_requests(argc, argv, sci_idx, info);
        return;
    }
    if (argc != 2) {
        // request_name is set only while check_request_table runs a handler, so a direct call can
        // find it null, which must not reach %s.
        const char *name = inv->request_name != nullptr ? inv->request_name : "";
        char usage[path_size];
        snprintf(usage, sizeof usage, SS_TEXT("usage:\n\t%s [topic|command]\nor\t%s\n"), name, name);
        ss_perror(sci_idx, 0, usage);
        return;
    }
    if (inv->info_dirs == nullptr || inv->info_dirs[0] == nullptr) {
        ss_perror(sci_idx, SS_ERR_NO_INFO_DIR, "");
        return;
    }
    int fd = -1;
    // The first directory that has the file wins, since the loop stops once fd is valid. Directory
    // "/d" and topic "list" give "/d/list.info".
    for (char **dir = inv->info_dirs; *dir != nullptr && fd < 0; dir++) {
        char path[path_size];
        snprintf(path, sizeof path, "%s/%s.info", *dir, argv[1]);
        fd = open(path, O_RDONLY);
    }
    if (fd < 0) {
        ss_error(sci_idx, 0, "%s%s", SS_TEXT("No info found for "), argv[1]);
        return;
    }
    // Text still buffered would be copied into the child by fork and could be printed twice.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        ss_perror(sci_idx, errno, SS_TEXT("Can't fork for pager"));
        close(fd);
        return;
    }
    // The child makes the file its standard input for the pager. If that fails, _exit leaves
    // without running the parent's exit handlers or flushing its buffers.
    if (child == 0) {
        if (dup2(fd, 0) < 0)
            _exit(1);
        ss_page_stdin();
    }
    // The child has its own descriptor. Waiting keeps the parent from going on while the pager is
    // on the screen.
    close(fd);
    ss::wait_child(child);
}

extern "C" void ss_add_info_dir(int32_t sci_idx, const char *info_dir, int32_t *code_ptr) {
    ss::owned_invocation *o = ss::find(sci_idx);
    if (!o) {
        *code_ptr = SS_ERR_NO_INVOCATION;
        return;
    }
    if (info_dir == nullptr || *info_dir == '\0') {
        *code_ptr = SS_ERR_NO_INFO_DIR;
        return;
    }
    // Opened only to prove that the directory exists and can be read; errno tells the caller why
    // not.
    DIR *d = opendir(info_dir);
    if (d == nullptr) {
        *code_ptr = errno;
        return;
    }
    closedir(d);
    try {
        size_t len = strlen(info_dir) + 1;
        std::unique_ptr<char[]> copy(new char[len]);
        memcpy(copy.get(), info_dir, len);
        // Room is made before either list changes, so the later push_back of the null cannot throw
        // and leave the lists out of step. With two directories, dir_ptrs holds three pointers and
        // needs four.
        o->dir_ptrs.reserve(o->dirs.size() + 2);
        o->dirs.push_back(std::move(copy));
        // dir_ptrs is always one longer than dirs, its last element being the null. The new
        // pointer overwrites that null and a fresh one follows.
        o->dir_ptrs.back() = o->dirs.back().get();
        o->dir_ptrs.push_back(nullptr);
        // Called once both lists are complete, because growing dir_ptrs may have moved the array.
        o->sync();
        *code_ptr = 0;
    } catch (const std::bad_alloc &) {
        *code_ptr = ENOMEM;
    }
}

extern "C" void ss_delete_info_dir(int32_t sci_idx, const char *info_dir, int32_t *code_ptr) {
    ss::owned_invocation *o = ss::find(sci_idx);
    if (!o) {
        *code_ptr = SS_ERR_NO_INVOCATION;
        return;
    }
    // A null info_dir skips the loop and ends in SS_ERR_NO_INFO_DIR, like a name that is not in
    // the list.
    for (size_t i = 0; info_dir != nullptr && i < o->dirs.size(); i++) {
        if (strcmp(o->dirs[i].get(), info_dir) == 0) {
            // The same index is erased from both lists, which keeps them matched and leaves the
            // closing null in place. Only the first match goes, so a directory added twice stays
            // once.
            o->dirs.erase(o->dirs.begin() + static_cast<std::ptrdiff_t>(i));
            o->dir_ptrs.erase(o->dir_ptrs.begin() + static_cast<std::ptrdiff_t>(i));
            o->sync();
            *code_ptr = 0;
            return;
        }
    }
    *code_ptr = SS_ERR_NO_INFO_DIR;
}
