// Password reading from a pipe and from a pseudo-terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "riv5.h"

namespace {

// Runs f with standard input fed from `input` through a pipe; returns what f returned and
// captures standard output.
template <typename F> riv5_error_code with_stdin(const std::string &input, std::string *out, F f)
{
    int in[2], outp[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(outp), 0);
    // The whole input is written before f runs, so it has to fit in the pipe's buffer; a larger
    // one would block here with nobody reading.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end closed, f sees end of file after the input. Without this, the case with
    // no newline would wait forever.
    close(in[1]);
    // Output already buffered must go to the real standard output before descriptor 1 is switched,
    // or it would end up in the captured text.
    fflush(stdout);
    int saved_in = dup(0), saved_out = dup(1);
    dup2(in[0], 0);
    dup2(outp[1], 1);
    close(in[0]);
    close(outp[1]);
    riv5_error_code ret = f();
    // Text that f left in the buffer has to be flushed while descriptor 1 is still the pipe.
    fflush(stdout);
    dup2(saved_in, 0);
    // This also closes the last write end of the output pipe, so the read below returns 0 instead
    // of blocking when f printed nothing.
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    char buf[4096];
    ssize_t n = read(outp[0], buf, sizeof(buf));
    close(outp[0]);
    if (out != nullptr)
        *out = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return ret;
}

TEST(Passwords, FromPipe)
{
    // The size counts the terminating NUL: with 8, the seven characters of 1234567 fit, while
    // 12345678 is refused rather than cut. An empty line is a valid empty password, but end of
    // file with no input is an error.
    struct {
        const char *input;
        const char *prompt2;
        unsigned int size;
        riv5_error_code code;
        const char *password;
    } cases[] = {
        {"secret\n", nullptr, 64, 0, "secret"},
        {"secret", nullptr, 64, 0, "secret"},
        {"\n", nullptr, 64, 0, ""},
        {"", nullptr, 64, RIV5_LIBOS_CANTREADPWD, nullptr},
        {"12345678\n", nullptr, 8, RIV5_LIBOS_CANTREADPWD, nullptr},
        {"1234567\n", nullptr, 8, 0, "1234567"},
        {"same\nsame\n", "Again", 64, 0, "same"},
        {"one\ntwo\n", "Again", 64, RIV5_LIBOS_BADPWDMATCH, nullptr},
    };
    for (auto &c : cases) {
        char buf[64];
        // The size is capacity on the way in and password length on the way out, so each case
        // works on its own copy.
        unsigned int size = c.size;
        riv5_error_code ret = with_stdin(c.input, nullptr, [&] {
            return riv5_read_password(nullptr, "Password", c.prompt2, buf, &size);
        });
        EXPECT_EQ(ret, c.code) << c.input;
        if (ret == 0) {
            EXPECT_EQ(std::string(buf, size), c.password);
        } else {
            // A failed read must leave the buffer zeroed over its full capacity, so no part of a
            // rejected password remains. The loop uses c.size because size may have been changed
            // by the call.
            for (unsigned int i = 0; i < c.size; i++)
                EXPECT_EQ(buf[i], 0);
        }
    }
}

TEST(Passwords, NulByteRefused)
{
    char buf[64];
    unsigned int size = sizeof(buf);
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after the first letter.
    EXPECT_EQ(with_stdin(std::string("a\0b\n", 4), nullptr,
                         [&] { return riv5_read_password(nullptr, "P", nullptr, buf, &size); }),
              RIV5_LIBOS_CANTREADPWD);
}

TEST(Passwords, PromptColonRule)
{
    // A colon and a space are added only when the prompt does not already end with a colon, with
    // or without a space after it.
    struct {
        const char *prompt;
        const char *shown;
    } cases[] = {{"Password", "Password: "},
                 {"Kerberos password for u@R: ", "Kerberos password for u@R: "},
                 {"Enter:", "Enter:"}};
    for (auto &c : cases) {
        char buf[16];
        unsigned int size = sizeof(buf);
        std::string out;
        with_stdin("x\n", &out, [&] { return riv5_read_password(nullptr, c.prompt, nullptr, buf, &size); });
        EXPECT_EQ(out, c.shown);
    }
}

TEST(Passwords, Prompter)
{
    char a[16], b[16];
    // Each reply's length starts as the buffer's capacity and is replaced by the length of the
    // answer.
    riv5_data ra = {0, sizeof(a), a}, rb = {0, sizeof(b), b};
    riv5_prompt prompts[] = {{const_cast<char *>("Name"), 0, &ra}, {const_cast<char *>("Secret"), 1, &rb}};
    std::string out;
    ASSERT_EQ(with_stdin("joe\npw\n", &out,
                         [&] { return riv5_prompter_posix(nullptr, nullptr, "N", "B", 2, prompts); }),
              0);
    EXPECT_EQ(std::string(a, ra.length), "joe");
    EXPECT_EQ(std::string(b, rb.length), "pw");
    EXPECT_EQ(out, "N\nB\nName: Secret: ");
}

// Under a pseudo-terminal echo is off while reading and restored afterwards, also when SIGINT
// ends the read.
TEST(Passwords, TerminalEchoRestored)
{
    for (bool interrupt : {false, true}) {
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char buf[64];
            unsigned int size = sizeof(buf);
            riv5_error_code ret = riv5_read_password(nullptr, "Password", nullptr, buf, &size);
            struct termios t;
            tcgetattr(0, &t);
            // The exit status carries three checks at once: the read succeeded, echo is on again
            // and the text is the one typed.
            _exit(ret == 0 && (t.c_lflag & ECHO) && std::string(buf, size) == "hidden" ? 0 : 1);
        }
        // Wait for the prompt, then check echo is off.
        std::string seen;
        char c;
        // Reading byte by byte stops right after the prompt, and a failed read ends the loop if
        // the child dies early.
        while (seen.find("Password: ") == std::string::npos && read(master, &c, 1) == 1)
            seen += c;
        struct termios t;
        bool echo_off = false;
        // Echo may go off slightly after the prompt appears, so it is polled up to 200 times at 10
        // ms, about two seconds.
        for (int i = 0; i < 200 && !echo_off; i++) {
            tcgetattr(master, &t);
            echo_off = !(t.c_lflag & ECHO);
            if (!echo_off)
                usleep(10000);
        }
        EXPECT_TRUE(echo_off);
        int status = 0;
        if (interrupt) {
            kill(pid, SIGINT);
            waitpid(pid, &status, 0);
            // The child must die from the signal itself, not exit normally, so that its parent can
            // tell it was interrupted.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
            // The handler restored echo before the process died.
            tcgetattr(master, &t);
            EXPECT_TRUE(t.c_lflag & ECHO);
        } else {
            ASSERT_EQ(write(master, "hidden\n", 7), 7);
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        close(master);
    }
}

}  // namespace
