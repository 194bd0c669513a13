// A program that ends while the library's threads run, without closing its devices or its
// recording writer: returning from main or calling exit() from a thread of its own, from an
// acquisition callback (on the library's notification thread, also while a finite run ends and
// its parse thread waits for that thread). The test runs the program (exit_program.c)
// several times in each way, each run in a working directory of its own, and expects every run
// to end with status 0 and nothing on standard error: no crash, no sanitizer report, no abort
// from a lock or stream that the exit destroyed under a thread still using it. The FPGA modes
// run the program's quick form (linked with the static archive, without the modules' fixed
// opening pauses).
#include "eventually.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// How many runs of each mode go: the faults this catches depend on where the library's threads
// are when the exit comes, which varies from run to run.
constexpr int kRuns = 2;

struct Run {
    std::string mode;
    fs::path folder;
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(int status) {
    std::ostringstream text;
    if (WIFEXITED(status)) {
        text << "exit status " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        text << "signal " << WTERMSIG(status);
    } else {
        text << "wait status " << status;
    }
    return text.str();
}

// Starts the program in a fresh folder under `base`, its standard output and error in files
// there.
void start(Run& run, const fs::path& base, int index) {
    const bool quick = run.mode.rfind("fpga-", 0) == 0;
    run.folder = base / (run.mode + "_" + std::to_string(index));
    fs::create_directories(run.folder);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (run.folder / "stdout.txt").string();
    const std::string err = (run.folder / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
    std::string program = quick ? VELMORA_EXIT_PROGRAM_QUICK : VELMORA_EXIT_PROGRAM;
    std::string argument = run.mode;
    char* argv[] = {program.data(), argument.data(), nullptr};
    const int spawned = posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
}

// Waits for the run to end; one still going after a minute has hung and is killed.
void wait(Run& run) {
    if (run.pid <= 0) {
        return;
    }
    run.ended = velmora_test::eventually(
        [&] { return ::waitpid(run.pid, &run.status, WNOHANG) == run.pid; },
        std::chrono::minutes(1));
    if (!run.ended) {
        ::kill(run.pid, SIGKILL);
        (void)::waitpid(run.pid, &run.status, 0);
    }
}

// Runs every mode kRuns times, every run at once: each spends most of its time opening its devices,
// whose pauses overlap.
void expectCleanEnds(const std::vector<std::string>& modes) {
    const fs::path base =
        fs::temp_directory_path() / ("velmora_exit_" + std::to_string(::getpid()));
    fs::remove_all(base);
    std::vector<Run> runs;
    for (const std::string& mode : modes) {
        for (int i = 0; i < kRuns; ++i) {
            Run run;
            run.mode = mode;
            runs.push_back(run);
        }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        start(runs[i], base, static_cast<int>(i % kRuns));
    }
    for (Run& run : runs) {
        wait(run);
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.folder.string());
        const std::string errors = contentsOf(run.folder / "stderr.txt");
        EXPECT_TRUE(run.ended) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << describe(run.status) << "\n"
            << errors;
        // A sanitizer's report may come from a thread the exit then cuts short: the status
        // alone does not show it.
        EXPECT_EQ(errors, "");
    }
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(base);
    }
}

TEST(ProgramEnd, EndsCleanlyWhileTheLibrarysThreadsRun) {
    expectCleanEnds({"kovo-return", "kovo-exit", "kovo-pair", "fpga-return", "fpga-exit",
                     "fpga-callback", "fpga-ended", "fpga-close", "fpga-calling", "vmrw-return"});
}

} // namespace
