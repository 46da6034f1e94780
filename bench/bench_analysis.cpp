// Analysis benchmark: a generated Messages folder of N messages (default
// 200,000, an attachment every 7th) archived by the engine, then the coverage
// analysis and the deletion-safety analysis over it, each timed.
//
// First, the filter rules' figure: the decisions an archive run makes for 202
// messages, each from its own conversation with a 20,000-character handle,
// against 2,000 rules (handles, texts contained, case-sensitive texts and the
// shortcode rule, as the filters screen makes them), then against twice the
// rules and twice the handles' length. Target: a decision's cost grows with
// the rules and the handles, not with their product (the doubled case takes
// at most 2.5 times as long), and the 2,000 rules take under a second.
//
//   bench_analysis [messages] [work folder]      (a given work folder is kept afterwards)
#include "core/archive/ingesters.h"
#include "core/archive/tresk_engine.h"
#include "core/contacts/contact_resolver.h"
#include "core/filters/filter_set.h"
#include "tests/fixtures/fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::vector<kx::FilterRule> filterRules(int n) {
    std::vector<kx::FilterRule> rules;
    for (int i = 0; i < n; ++i) {
        kx::FilterRule r;
        const std::string number = std::to_string(100000 + i);
        r.id = "r" + number;
        r.kind = i % 3 == 0 ? kx::FilterRule::Kind::handle : kx::FilterRule::Kind::contains;
        r.value = i % 3 == 0 ? "+1 555 0" + number : (i % 3 == 1 ? "promo-" : "Alert ") + number;
        r.caseSensitive = i % 3 == 2;
        rules.push_back(r);
    }
    kx::FilterRule codes;
    codes.id = "codes";
    codes.kind = kx::FilterRule::Kind::shortcodes;
    rules.push_back(codes);
    return rules;
}

// Seconds for the decisions of `messages` messages, each from a conversation
// of its own whose handle is `length` characters long, against `rules` rules
// made ready once, as a run makes them.
double filterDecisions(int rules, size_t length, int messages) {
    std::vector<kx::FilterSubject> subjects;
    uint32_t x = 1;
    for (int m = 0; m < messages; ++m) {
        std::string handle;
        while (handle.size() < length) handle += static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26);
        handle += "@example.com";
        subjects.push_back({handle, handle, std::nullopt, false});
    }
    const auto t = std::chrono::steady_clock::now();
    const kx::FilterMatcher matcher(filterRules(rules));
    int64_t skipped = 0;
    for (const auto& s : subjects) skipped += matcher.excludes(s);
    const double secs = since(t);
    if (skipped != 0) std::cout << "  (unexpected: " << skipped << " messages skipped)\n";
    return secs;
}

void filterFigure() {
    constexpr int kRounds = 5, kMessages = 202;
    std::vector<double> base, doubled, ratios;
    const std::string loadBefore = loadAverage();
    for (int i = 0; i < kRounds; ++i) {
        base.push_back(filterDecisions(2000, 20000, kMessages));
        doubled.push_back(filterDecisions(4000, 40000, kMessages));
        ratios.push_back(doubled.back() / base.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto spread = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::to_string(*lo) + "-" + std::to_string(*hi);
    };
    const double b = median(base), r = median(ratios);
    std::printf("filter rules: 2,000 rules x %d messages with 20,000-character handles: median %.4f s (spread %s s)\n",
                kMessages, b, spread(base).c_str());
    std::printf("filter rules: 4,000 rules x 40,000-character handles: median %.4f s (spread %s s)\n", median(doubled),
                spread(doubled).c_str());
    std::printf("filter rules: doubled / base: median %.2fx (spread %s) over %d rounds, load %s before, %s after\n", r,
                spread(ratios).c_str(), kRounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  target: at most 2.5x and under 1 s for 2,000 rules: %s\n", r <= 2.5 && b < 1.0 ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    const int64_t messages = argc > 1 ? std::atoll(argv[1]) : 200000;
    const bool keep = argc > 2;
    const std::filesystem::path work = keep ? std::filesystem::path(argv[2])
                                            : std::filesystem::temp_directory_path() /
                                                  ("kx-bench-analysis-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    filterFigure();

    kx::fixtures::Options o;
    o.messages = messages;
    o.attachmentEvery = 7;
    o.reactionEvery = 10;
    auto t = std::chrono::steady_clock::now();
    const auto sum = kx::fixtures::writeMessagesFolder(work / "Messages", o);
    std::cout << "fixture: " << sum.messages << " messages, " << sum.attachmentsPresent << " attachment files, "
              << since(t) << " s\n";

    kx::SourceRegistry registry;
    kx::Source s;
    s.id = "mac";
    s.owner = "bench";
    s.path = (work / "Messages").string();
    s.lastScanned = kx::SystemClock().now();
    registry.add(s);
    const kx::TreskEngine engine(registry, (work / "Tresk").string(), kx::IngesterRegistry(kx::makeDefaultIngesters()),
                                 std::make_shared<kx::MapContactResolver>(), kx::FilterSet());
    t = std::chrono::steady_clock::now();
    kx::TreskEngine::RunOptions run;
    run.writeStatus = false;
    kx::TreskEngine(engine).run(run);
    std::cout << "archive run: " << since(t) << " s\n";

    t = std::chrono::steady_clock::now();
    const auto coverage = engine.coverage(kx::SystemClock().now());
    std::cout << "coverage: " << since(t) << " s, " << coverage.at(0).periods.size() << " periods, "
              << coverage.at(0).gaps.size() << " gaps\n";

    t = std::chrono::steady_clock::now();
    const auto report = engine.deletionSafety(false);
    const auto& r = report.sources.at(0);
    const double secs = since(t);
    std::cout << "deletion safety: " << secs << " s (" << static_cast<int64_t>(r.messagesRead / (secs > 0 ? secs : 1))
              << " messages/s), read " << r.messagesRead << ", in archive " << r.messagesInArchive << ", attachments "
              << r.hashVerifiedAttachments << "/" << r.attachments << " hash-verified, verdict "
              << static_cast<int>(r.verdict) << "\n";
    std::cout << "peak memory: " << peakKiB() / 1024 << " MiB\n";
    if (!keep) std::filesystem::remove_all(work);
    return 0;
}
