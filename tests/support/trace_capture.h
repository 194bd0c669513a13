// The interface layer's trace file opened at a temporary path for one test, and what was traced
// read back. Tests hold one while they trace; it closes and removes the file when it goes.
#pragma once

#include "vmu/trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace velmora_test {

class TraceCapture {
public:
    // Opens the trace file on a new temporary file; aborts the test program when it cannot
    // (a test that expects trace lines would otherwise pass on an empty file).
    TraceCapture() {
        char pattern[] = "/tmp/velmora_trace_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
        path_ = pattern;
        restart();
    }
    ~TraceCapture() {
        if (trace_file().is_open()) {
            trace_file().close();
        }
        std::remove(path_.c_str());
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Empties the file and traces into it from its start.
    void restart() {
        if (trace_file().is_open()) {
            trace_file().close();
        }
        trace_file().open(path_, std::ios::out | std::ios::trunc);
        if (!trace_file().is_open()) {
            std::abort();
        }
    }

    // The lines traced so far.
    std::vector<std::string> lines() const {
        if (trace_file().is_open()) {
            trace_file().flush();
        }
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace velmora_test
