// Progress of long work on standard error: bytes done of the total and a bar, redrawn in place,
// only while a person watches (standard error a terminal, no --quiet). The library's own reports
// (file data written, clusters moved) reach it through the core progress hook.
#pragma once

#include <cstdint>
#include <string>

#include "core/ProgressHook.h"

namespace Varno {
namespace Cli {

class Progress : public Core::ProgressSink {
public:
    // `label` starts the line ("copy", "defrag"); `total` is the bytes expected (more may be
    // added). While shown, the progress is the library's sink.
    explicit Progress(const char* label, uint64_t total = 0);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool shown() const { return shown_; }
    void expect(uint64_t bytes) override;
    void done(uint64_t bytes) override;
    // The file being worked on now; counts the files.
    void item(const std::string& name);
    unsigned items() const { return items_; }
    uint64_t bytesDone() const { return done_; }
    // Takes the bar off the line (before the command prints its result on standard output),
    // leaving `summary` in its place when there is one.
    void end(const std::string& summary = std::string());

private:
    void draw();

    const char* label_;
    bool shown_;
    bool ended_ = false;
    bool drawn_ = false;
    Core::ProgressSink* previous_ = nullptr;
    uint64_t total_;
    uint64_t done_ = 0;
    unsigned items_ = 0;
    std::string item_;
    uint64_t lastStep_ = 0;
    unsigned lastItems_ = 0;
};

// The line the bar shows, e.g. "defrag  1.5 MiB / 3.0 MiB [##########          ]  50%"; with
// files counted, "copy 2 files ..." and the current file's name at the end.
std::string progressLine(const char* label, uint64_t done, uint64_t total, unsigned files, const std::string& item);
// 512 B, 1.5 KiB, 12.0 MiB, 1.2 GiB.
std::string byteSize(uint64_t bytes);

// Runs `work` with a progress bar of `total` bytes that the library's reports fill, and takes
// the bar off before returning what `work` returns. A null label runs it without one.
template <typename Work>
auto withProgress(const char* label, uint64_t total, Work work) -> decltype(work()) {
    if (!label) return work();
    Progress progress(label, total);
    return work();
}

}  // namespace Cli
}  // namespace Varno
