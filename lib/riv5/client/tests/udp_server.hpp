// A scripted datagram server on a loopback port for the client tests. Each datagram longer than
// min_len bytes goes to the answer function, and a non-empty answer goes back to its sender; it
// serves on a thread of its own from start() until stop() (or its end).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

class LoopbackUdpServer {
public:
    using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)>;

    explicit LoopbackUdpServer(size_t min_len = 0) : min_len_(min_len) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackUdpServer() {
        stop();
        close(fd_);
    }
    LoopbackUdpServer(const LoopbackUdpServer &) = delete;
    LoopbackUdpServer &operator=(const LoopbackUdpServer &) = delete;

    int port() const { return port_; }
    void start(Answer answer) {
        answer_ = std::move(answer);
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void loop() {
        while (!stop_) {
            struct pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            std::vector<uint8_t> buf(65536);
            struct sockaddr_storage from;
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= static_cast<ssize_t>(min_len_))
                continue;
            buf.resize(static_cast<size_t>(n));
            std::vector<uint8_t> out = answer_(buf);
            if (!out.empty())
                sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    }

    size_t min_len_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    Answer answer_;
    std::thread thread_;
};
