// Terminal password input and the POSIX prompter. Prompts go to standard output; on a terminal
// echo is off for hidden input and restored on every path.
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_int.h"

using namespace riv5core;

namespace {

// The terminal state the SIGINT handler puts back before re-raising.
struct termios g_saved;
// The signal handler reads this flag asynchronously, hence the type. It is set only after g_saved
// has been filled, so a nonzero value means g_saved can be applied.
volatile sig_atomic_t g_saved_valid = 0;

// Runs in signal context, so it keeps to tcsetattr, signal and raise, which POSIX lists as
// async-signal-safe. Don't add stdio or allocation here.
void restore_and_reraise(int sig)
{
    if (g_saved_valid)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    // With the default action back in place, the raised signal ends the process as an ordinary
    // SIGINT would, and the parent process sees that in the exit status.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Turns echo off for the guard's lifetime (when standard input is a terminal and hidden input
// is asked for), with a SIGINT handler that restores echo when SIGINT has its default action.
class TerminalGuard {
  public:
    // When input is not a terminal or hidden is false, the guard changes nothing, and its
    // destructor then only clears g_saved_valid.
    explicit TerminalGuard(bool hidden)
    {
        tty_ = isatty(STDIN_FILENO) != 0;
        if (!tty_ || !hidden)
            return;
        if (tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        struct sigaction cur;
        // A SIGINT that the program already handles or ignores is left alone. The sa_handler
        // member is meaningful only when SA_SIGINFO is clear, so both are tested.
        if (sigaction(SIGINT, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL &&
            !(cur.sa_flags & SA_SIGINFO)) {
            // The order matters: settings first, then the flag, then the handler. A SIGINT
            // arriving right after installation already finds valid data to restore.
            g_saved = saved_;
            g_saved_valid = 1;
            struct sigaction sa = {};
            sa.sa_handler = restore_and_reraise;
            sigemptyset(&sa.sa_mask);
            if (sigaction(SIGINT, &sa, &old_int_) == 0)
                handler_installed_ = true;
        }
        struct termios t = saved_;
        // ECHONL goes too, because in canonical mode it would echo the newline even with ECHO off.
        // ICANON stays on so that the terminal still handles erase keys and delivers whole lines.
        t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
        t.c_lflag |= ICANON;
        // TCSAFLUSH also discards input typed before echo went off.
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0)
            echo_off_ = true;
    }
    ~TerminalGuard()
    {
        // Echo comes back before the SIGINT handler is removed, so an interrupt between the two
        // steps still leaves a usable terminal. The flag is cleared last for the same reason.
        if (echo_off_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            // The typed newline was not echoed.
            fputc('\n', stdout);
            fflush(stdout);
        }
        if (handler_installed_)
            sigaction(SIGINT, &old_int_, nullptr);
        g_saved_valid = 0;
    }
    TerminalGuard(const TerminalGuard &) = delete;
    TerminalGuard &operator=(const TerminalGuard &) = delete;

  private:
    bool tty_ = false;
    bool echo_off_ = false;
    bool handler_installed_ = false;
    struct termios saved_ = {};
    struct sigaction old_int_ = {};
};

// Ends the prompt with ": " unless it already ends in a colon, ignoring trailing blanks.
// "Password" is shown as "Password: ", while "Password: " trims to "Password:" for the test and is
// printed unchanged. A null prompt prints nothing.
void write_prompt(const char *prompt)
{
    if (prompt == nullptr)
        return;
    std::string_view p(prompt);
    std::string_view t = p;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
        t.remove_suffix(1);
    fputs(prompt, stdout);
    if (t.empty() || t.back() != ':')
        fputs(": ", stdout);
    // The prompt has no newline, so a line-buffered stdout could hold it back while read waits.
    fflush(stdout);
}

// Reads one line into buf (capacity size, at most size - 1 characters). *len gets its length.
riv5_error_code read_line(const char *prompt, bool hidden, char *buf, unsigned int size,
                          unsigned int *len)
{
    write_prompt(prompt);
    // Lives until the function returns, so each return below restores the terminal.
    TerminalGuard guard(hidden);
    unsigned int n = 0;
    bool any = false, too_long = false, nul = false;
    for (;;) {
        char c;
        // Reads one byte at a time, past stdio, so that whatever follows the newline stays in the
        // descriptor for the next call. With piped input, the password and its confirmation are
        // two such calls.
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0) {
            // An interrupted read is reported to the caller as its own code and is not retried.
            if (errno == EINTR) {
                riv5int_zap(buf, size);
                return RIV5_LIBOS_PWDINTR;
            }
            riv5int_zap(buf, size);
            return RIV5_LIBOS_CANTREADPWD;
        }
        if (r == 0) {
            // End of input before the first byte is an error, but after at least one byte it ends
            // the line just as a newline would.
            if (!any) {
                riv5int_zap(buf, size);
                return RIV5_LIBOS_CANTREADPWD;
            }
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            nul = true;
        // Keeps one place for the terminating NUL: with size 8, the test becomes true at n = 7.
        // The rest of an overlong line is still consumed, so it can't be taken as the answer to
        // the next prompt.
        if (n + 1 >= size) {
            too_long = true;
            continue;
        }
        buf[n++] = c;
    }
    // An overlong line is refused rather than cut short, and so is one with a NUL byte, since a C
    // string reader would stop at that byte.
    if (too_long || nul) {
        riv5int_zap(buf, size);
        return RIV5_LIBOS_CANTREADPWD;
    }
    buf[n] = '\0';
    *len = n;
    return 0;
}

}  // namespace

extern "C" {

// On entry *size is the capacity of buf including the NUL; on success it becomes the length
// without it, and on failure it keeps its value. A null prompt2 skips the confirmation.
riv5_error_code riv5_read_password(riv5_context, const char *prompt, const char *prompt2, char *buf,
                                   unsigned int *size)
{
    if (buf == nullptr || size == nullptr || *size == 0)
        return EINVAL;
    unsigned int cap = *size;
    unsigned int len = 0;
    riv5_error_code ret = read_line(prompt, true, buf, cap, &len);
    if (ret != 0)
        return ret;
    if (prompt2 != nullptr) {
        std::vector<char> second(cap);
        unsigned int len2 = 0;
        ret = read_line(prompt2, true, second.data(), cap, &len2);
        // Lengths are compared first, so memcmp runs only when both buffers hold len typed bytes.
        if (ret == 0 && (len2 != len || memcmp(second.data(), buf, len) != 0))
            ret = RIV5_LIBOS_BADPWDMATCH;
        riv5int_zap(second.data(), second.size());
        if (ret != 0) {
            riv5int_zap(buf, cap);
            return ret;
        }
    }
    *size = len;
    return 0;
}

// Each reply's length is the buffer capacity on entry and the typed length, without the NUL, once
// its prompt has been answered.
riv5_error_code riv5_prompter_posix(riv5_context, void *, const char *name, const char *banner,
                                    int num_prompts, riv5_prompt prompts[])
{
    if (num_prompts < 0 || (num_prompts > 0 && prompts == nullptr))
        return EINVAL;
    if (name != nullptr) {
        fputs(name, stdout);
        fputc('\n', stdout);
    }
    if (banner != nullptr) {
        fputs(banner, stdout);
        fputc('\n', stdout);
    }
    fflush(stdout);
    for (int i = 0; i < num_prompts; i++) {
        riv5_data *reply = prompts[i].reply;
        if (reply == nullptr || reply->data == nullptr || reply->length == 0)
            return EINVAL;
        unsigned int len = 0;
        riv5_error_code ret =
            read_line(prompts[i].prompt, prompts[i].hidden != 0, reply->data, reply->length, &len);
        if (ret != 0) {
            // Answers already collected are wiped when a later read fails. Their length is now the
            // typed length, which covers the characters stored. Reply i itself was wiped by
            // read_line.
            for (int j = 0; j < i; j++)
                if (prompts[j].reply != nullptr && prompts[j].reply->data != nullptr)
                    riv5int_zap(prompts[j].reply->data, prompts[j].reply->length);
            return ret;
        }
        reply->length = len;
    }
    return 0;
}

}  // extern "C"
