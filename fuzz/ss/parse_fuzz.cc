// Fuzzes line splitting and request lookup of the request library (shell escapes disabled).
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ss.h"

namespace {

// Checks the request library's line splitter and its execute path on the same input line. One
// invocation, created on first use with a small request table, serves all inputs. The split result
// is tested for its terminator and for word bounds, then a fresh copy of the line is executed and
// its return code compared with the expected ones. Any broken rule aborts.
void quiet(const char *, long, const char *, va_list) {}

int calls;
void count(int32_t argc, char **argv, int32_t, void *) {
    if (argv[argc] != nullptr)
        abort();
    calls++;
}

// Includes a name with a space and an empty name; the null pointer ends the list.
const char *const names[] = {"a", "b c", "", nullptr};
const request_entry entries[] = {{names, count, "Count.", 0}, {nullptr, nullptr, nullptr, 0}};
const request_table table = {SS_RQT_TBL_V2, entries};

// The static initialiser runs once, so every input reuses the same invocation.
int32_t invocation_index() {
    static int32_t idx = [] {
        set_com_err_hook(quiet);
        int32_t code = 0;
        int32_t i = ss_create_invocation("fuzz", "5.0", nullptr, &table, &code);
        if (code != 0)
            abort();
        // Makes a shell escape return an error code instead of running a command.
        _ss_table[i]->flags |= SS_INV_NO_ESCAPES;
        return i;
    }();
    return idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int32_t idx = invocation_index();
    std::string line(reinterpret_cast<const char *>(data), size);
    // Cuts the line at its first NUL, so the length agrees with what C string functions see: the
    // bytes a, NUL, b become a line of length 1.
    line.resize(strlen(line.c_str()));
    const size_t len = line.size();

    std::string buf = line;
    int32_t argc = -1;
    char **argv = ss_parse(idx, buf.data(), &argc);
    if (argv == nullptr) {
        // argc starts at -1, so a null result that leaves it unset aborts as well.
        if (argc != 0)
            abort();
    } else {
        if (argc < 0 || argv[argc] != nullptr)
            abort();
        for (int32_t i = 0; i < argc; i++) {
            // Every word lies inside the line buffer and ends there.
            if (argv[i] < buf.data() || argv[i] > buf.data() + len)
                abort();
            if (argv[i] + strlen(argv[i]) > buf.data() + len)
                abort();
        }
        // Only the pointer array is freed, since the words lie inside buf.
        free(argv);
    }

    // Executes a new copy because splitting may have altered the first one.
    std::string exec = line;
    int32_t code = ss_execute_line(idx, exec.data());
    if (code != 0 && code != SS_ERR_NOT_FOUND && code != SS_ERR_ESCAPE_DISABLED)
        abort();
    return 0;
}
