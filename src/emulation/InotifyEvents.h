// What inotify reported, read for the emulation's caches of host names and disk images.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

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
    }
}

}  // namespace Emulation
}  // namespace Varno
