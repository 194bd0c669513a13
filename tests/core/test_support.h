// Test helpers shared by the core, stimulus, export and device suites: the test device and
// capture of the standard streams.
#pragma once

#include "api/orvane3000api.h"
#include "test_device.h"

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_test {

// Redirects a standard stream into a string for the lifetime of the object.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream)
        : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(old_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// The tail of a location line as it follows the "tid=...; ts=...; " prefix.
inline std::string location(const char* file, unsigned line, const char* function) {
    return std::string(file) + ", " + std::to_string(line) + ", " + function +
           ", throwing from here";
}

// True when `line` is a full location line: the thread and time prefix, then `tail`.
inline bool is_location_line(const std::string& line, const std::string& tail) {
    static const std::regex prefix(R"(^tid=0x[0-9a-f]+; ts=[0-9.e+-]+; )");
    std::smatch m;
    return std::regex_search(line, m, prefix) &&
           line.substr(static_cast<std::size_t>(m.length(0))) == tail;
}

} // namespace velmora_test
