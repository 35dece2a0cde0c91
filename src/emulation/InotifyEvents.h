// What inotify reported, read for the emulation's caches of host names and disk images.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace Varno {
namespace Emulation {

// Hands every event waiting on the non-blocking descriptor `fd` to `onEvent`, in order.
template <typename OnEvent>
void drainInotify(int fd, OnEvent&& onEvent) {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            onEvent(*e);
        }
        // A read stops short only when the queue is empty or the next event does not fit: with
        // room left for the largest event, the queue was empty, and another read would say so.
        if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
    }
}

}  // namespace Emulation
}  // namespace Varno
