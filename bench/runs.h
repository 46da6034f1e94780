#pragma once
// What the benches share: a figure taken over several runs, each with the
// machine's load when it was taken, and the verdict on its median, printed
// with the spread of the runs and the load; and a step run in a child process
// of its own, so that its peak memory and processor time are its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kx::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The one-minute load average, or -1 when the system does not say.
inline double loadNow() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    return in >> load ? load : -1;
}

// A verdict is only given on the median of at least this many runs.
constexpr int kLeastRuns = 3;

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// One figure over several runs.
class Runs {
public:
    // A run's figure, with the load now (or the load it was taken at).
    void add(double value) { add(value, loadNow()); }
    void add(double value, double load) {
        values_.push_back(value);
        loads_.push_back(load);
    }
    std::size_t size() const { return values_.size(); }

    double median() const {
        if (values_.empty()) return 0;
        std::vector<double> v = values_;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double lowest() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }
    double highest() const { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }

    // "median (lowest-highest, N runs)", each figure with `decimals` places
    // and `unit` after it.
    std::string summary(int decimals = 3, const char* unit = "") const {
        char text[160];
        std::snprintf(text, sizeof text, "%.*f%s (%.*f-%.*f%s, %zu runs)", decimals, median(), unit, decimals, lowest(),
                      decimals, highest(), unit, size());
        return text;
    }
    // "load 9.1-10.3": the one-minute load over the runs.
    std::string load() const {
        double lo = 1e300, hi = -1;
        for (const double l : loads_) {
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
        char text[64];
        if (hi < 0) std::snprintf(text, sizeof text, "load unknown");
        else if (hi - lo < 0.05) std::snprintf(text, sizeof text, "load %.1f", hi);
        else std::snprintf(text, sizeof text, "load %.1f-%.1f", lo, hi);
        return text;
    }

    // Run by run, `figure` over `base` (runs taken in turn, so that each pair
    // met the same load), with the loads of both.
    static Runs ratios(const Runs& figure, const Runs& base) {
        Runs out;
        for (std::size_t i = 0; i < std::min(figure.size(), base.size()); ++i)
            out.values_.push_back(base.values_[i] > 0 ? figure.values_[i] / base.values_[i] : 0);
        out.loads_ = figure.loads_;
        out.loads_.insert(out.loads_.end(), base.loads_.begin(), base.loads_.end());
        return out;
    }

private:
    std::vector<double> values_;
    std::vector<double> loads_; // the loads the runs met (two a run for a ratio)
};

// The verdict on the median of `runs` against `most` (in `unit`: "x" for a
// ratio, " s", " ms"), with the spread and the load:
// "1.31x (1.22-1.42x, 5 runs), load 9.1-10.3; target <= 1.5x: met".
// Fewer than kLeastRuns runs, or `ok` false (a run failed), are not met.
inline std::string judged(const Runs& runs, double most, const char* unit, bool ok = true) {
    const bool enough = static_cast<int>(runs.size()) >= kLeastRuns;
    std::string text = runs.summary(2, unit) + ", " + runs.load() + "; target <= ";
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", most);
    text += bound + std::string(unit) + ": " + verdict(enough && ok && runs.median() <= most);
    if (!enough) text += " (fewer than " + std::to_string(kLeastRuns) + " runs: no verdict)";
    return text;
}

// A step in a child process: its wall time, the processor time of it and of
// whatever it ran and waited for, its peak resident size, how it ended and the
// load when it ended.
struct Step {
    double seconds = 0;
    double cpuSeconds = 0; // user and system
    long peakKiB = 0;
    int status = -1; // the exit status, 128 + the signal that ended it, -1 when it could not run
    double load = -1;
    bool ok() const { return status == 0; }
    // A step that did the same work `times` over, as one of them.
    Step dividedBy(int times) const {
        Step one = *this;
        one.seconds /= times;
        one.cpuSeconds /= times;
        return one;
    }
};

inline Step inChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    Step s;
    s.seconds = seconds(start, Clock::now());
    s.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.peakKiB = usage.ru_maxrss; // kilobytes on Linux
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    s.load = loadNow();
    return s;
}

} // namespace kx::bench
