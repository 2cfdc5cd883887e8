// The protocol library's debug text about KDC communication, collected into
// log lines.
#include <cstring>

#include <riv5/klog.h>

#include "net_internal.h"
#include "net_routing.h"

// The protocol library's hook; weak so that the loop also links with a
// protocol library that has no KDC communication built in.
extern "C" {
extern void (*riv5int_sendtokdc_debug_handler)(const void *data, size_t len)
    __attribute__((weak));
}

namespace apputils {

void debug_line_buffer::append(const char *text, size_t len)
{
    while (fill_ + len > cap) {
        size_t room = cap - fill_;
        memcpy(buf_ + fill_, text, room);
        fill_ = cap;
        flush();
        text += room;
        len -= room;
    }
    memcpy(buf_ + fill_, text, len);
    fill_ += len;
}

void debug_line_buffer::flush()
{
    if (fill_ == 0)
        return;
    buf_[fill_] = '\0';
    sink_(buf_);
    fill_ = 0;
    buf_[0] = '\0';
}

void debug_line_buffer::add(const char *text, size_t len)
{
    if (text == nullptr)
        return;
    // Only the text before a NUL counts.
    if (const void *nul = memchr(text, '\0', len))
        len = static_cast<size_t>(static_cast<const char *>(nul) - text);
    while (len > 0) {
        const void *nl = memchr(text, '\n', len);
        if (nl == nullptr) {
            append(text, len);
            return;
        }
        size_t piece = static_cast<size_t>(static_cast<const char *>(nl) - text);
        append(text, piece);
        flush();
        text += piece + 1;
        len -= piece + 1;
    }
}

namespace {

void log_debug_line(const char *line)
{
    riv5_klog_syslog(LOG_INFO, "%s", line);
}

debug_line_buffer &debug_lines()
{
    static debug_line_buffer b(log_debug_line);
    return b;
}

void klog_handler(const void *data, size_t len)
{
    debug_lines().add(static_cast<const char *>(data), len);
}

} // namespace

void install_debug_hook()
{
    if (&riv5int_sendtokdc_debug_handler != nullptr)
        riv5int_sendtokdc_debug_handler = klog_handler;
}

} // namespace apputils
