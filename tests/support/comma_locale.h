// The two ways a process can come to use a decimal comma, for checks that numbers read and
// written in text files do not depend on it. Each holds for the life of the object and puts
// back what was there before.
#pragma once

#include <clocale>
#include <locale>
#include <string>

namespace velmora_test {

// A global stream locale (std::locale::global) whose decimal point is a comma.
class CommaStreamLocale {
public:
    CommaStreamLocale()
        : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaPoint))) {}
    ~CommaStreamLocale() { std::locale::global(previous_); }
    CommaStreamLocale(const CommaStreamLocale&) = delete;
    CommaStreamLocale& operator=(const CommaStreamLocale&) = delete;

private:
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    std::locale previous_;
};

// A C locale (LC_NUMERIC) with a decimal comma, when one is installed (installed() says).
class CommaCLocale {
public:
    CommaCLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
            if (std::setlocale(LC_NUMERIC, name) != nullptr) {
                installed_ = true;
                return;
            }
        }
    }
    ~CommaCLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    CommaCLocale(const CommaCLocale&) = delete;
    CommaCLocale& operator=(const CommaCLocale&) = delete;

    bool installed() const { return installed_; }

private:
    std::string previous_;
    bool installed_ = false;
};

} // namespace velmora_test
