// The token framing of the GSS samples over a socket pair.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../gss_misc.h"

namespace {

class Framing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override
    {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
        display_file = nullptr;
    }
    std::string wire(size_t n)
    {
        std::string out(n, '\0');
        EXPECT_EQ(read_all(fds_[1], reinterpret_cast<unsigned char *>(out.data()), n), static_cast<ssize_t>(n));
        return out;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(Framing, WireForms)
{
    struct Case {
        int flags;
        size_t length;
        std::string header;
    } cases[] = {
        {TOKFLAG_CONTEXT, 300, std::string("\x02\x00\x00\x01\x2c", 5)},
        {TOKFLAG_NOOP, 0, std::string("\x01\x00\x00\x00\x00", 5)},
        {0, 5, std::string("\x00\x00\x00\x05", 4)},  // legacy: no flags byte
    };
    for (const auto &c : cases) {
        std::string data(c.length, 'x');
        gss_buffer_desc tok = {data.size(), data.data()};
        ASSERT_EQ(send_token(fds_[0], c.flags, &tok), 0);
        EXPECT_EQ(wire(c.header.size()), c.header);
        EXPECT_EQ(wire(c.length), data);
        // And read back.
        ASSERT_EQ(send_token(fds_[0], c.flags, &tok), 0);
        int flags = -1;
        gss_buffer_desc got = {0, nullptr};
        ASSERT_EQ(recv_token(fds_[1], &flags, &got), 0);
        EXPECT_EQ(flags, c.flags);
        ASSERT_EQ(got.length, c.length);
        EXPECT_NE(got.value, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(got.value), got.length), data);
        free(got.value);
    }
}

TEST_F(Framing, ClosedPeerAndShortToken)
{
    char *text = nullptr;
    size_t size = 0;
    display_file = open_memstream(&text, &size);
    // A length that promises more than arrives.
    ASSERT_EQ(write(fds_[0], "\x04\x00\x00\x00\x09" "abc", 8), 8);
    close(fds_[0]);
    fds_[0] = dup(fds_[1]);
    int flags = 0;
    gss_buffer_desc got = {0, nullptr};
    EXPECT_EQ(recv_token(fds_[1], &flags, &got), -1);
    EXPECT_EQ(recv_token(fds_[1], &flags, &got), -1);
    fclose(display_file);
    display_file = nullptr;
    EXPECT_EQ(std::string(text, size), "reading token flags: 0 bytes read\n");
    free(text);
}

TEST(PrintToken, SixteenPerLine)
{
    char *text = nullptr;
    size_t size = 0;
    display_file = open_memstream(&text, &size);
    std::vector<unsigned char> bytes(17);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i);
    gss_buffer_desc sixteen = {16, bytes.data()}, seventeen = {17, bytes.data()};
    print_token(&sixteen);
    print_token(&seventeen);
    fclose(display_file);
    display_file = nullptr;
    std::string line = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n";
    EXPECT_EQ(std::string(text, size), line + "\n" + line + "10 \n");
    free(text);
}

}  // namespace
