// Export memory and speed: JSON, CSV and PDF of one conversation of 10,000,
// 100,000 and 1,000,000 messages (the PDF of the first two), each written three
// times by a child process whose peak resident memory and processor time are
// printed. The processor time per message of each export of a million messages
// must stay within 1.2 times that of the 10,000 (an export that slows down as
// it goes deeper into the conversation shows here): the median of the runs'
// ratios, with their spread and the load. The runs of a format take turns
// between the sizes.
//
//   bench_export [folder=/tmp/kelvara-bench-export] [messages...=10000 100000 1000000]
//
// Each archive is generated once into the folder and reused by later runs. A
// child that only opens the archive gives the baseline every figure includes.
// A child whose export takes less than two seconds of processor time writes it
// again, the whole of it (the archive opened afresh), until it has taken that
// long, so that a short export is timed as steadily as a long one; its figures
// are per export.
#include "core/contacts/contact_resolver.h"
#include "core/evidence/conversation_exporter.h"
#include "runs.h"
#include "tests/core/evidence/archive_builder.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kx::bench::Clock;
using kx::bench::inChild;
using kx::bench::Runs;
using kx::bench::seconds;
using kx::bench::Step;

const std::string kHandle = "+15550001234";

// One conversation of `count` messages of 4 to 43 words, every 25th with an
// attachment whose bytes are not archived.
void buildArchive(const std::filesystem::path& db, long long count) {
    std::printf("building an archive of %lld messages at %s ...\n", count, db.c_str());
    std::fflush(stdout);
    const auto start = Clock::now();
    static const char* words[] = {"see",  "you",    "at", "the",   "station", "tomorrow", "thanks",
                                  "for",  "dinner", "😀",  "on",    "my",      "way",      "running",
                                  "late", "call",   "me", "later", "ok",      "Grüße",    "日本語"};
    kx::test::ArchiveSpec plan;
    plan.owner = "bench";
    plan.handle = kHandle;
    plan.guidPrefix = "BENCH-EXPORT";
    plan.count = count;
    plan.attachmentEvery = 25;
    plan.texts.reserve(static_cast<std::size_t>(count));
    for (long long i = 1; i <= count; ++i) {
        std::string text;
        for (long long k = 0, n = 4 + (i * 7919) % 40; k < n; ++k)
            text += (k ? " " : "") + std::string(words[(i + k * 31) % (sizeof words / sizeof *words)]);
        plan.texts.push_back(std::move(text));
    }
    kx::test::addMessages(db, plan);
    std::printf("built in %.1f s\n", seconds(start, Clock::now()));
}

// The processor time this process has taken so far.
double ownProcessorSeconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `work` in a child process as many times as it takes to fill
// `leastSeconds` of processor time (at least once); the figures of the child
// divided by that number, which is returned in `times`.
Step repeatedInChild(const std::function<void()>& work, double leastSeconds, int& times) {
    void* shared = ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return {};
    int* count = static_cast<int*>(shared);
    *count = 0;
    const Step s = inChild([&] {
        const double start = ownProcessorSeconds();
        do {
            work();
            ++*count;
        } while (ownProcessorSeconds() - start < leastSeconds);
        return 0;
    });
    times = std::max(1, *count);
    ::munmap(shared, sizeof(int));
    return s.dividedBy(times);
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp/kelvara-bench-export";
    std::vector<long long> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    constexpr int kRuns = kx::bench::kLeastRuns;
    constexpr double kLeastProcessorSeconds = 2.0;
    const kx::MapContactResolver names({{kHandle, "Bench Contact"}});

    bool allOk = true;
    std::printf("load at start: %.2f\n", kx::bench::loadNow());
    std::printf("%-9s %-6s %9s %9s %9s %5s %22s %10s\n", "messages", "format", "peak MB", "file MB", "wall s", "times",
                "cpu us/msg med [range]", "wall us/msg");
    auto archiveOf = [&](long long count) { return folder / ("archive-" + std::to_string(count)) / "tresk.db"; };
    for (const long long count : sizes) {
        const std::filesystem::path archive = archiveOf(count);
        // Built in a child, so the figures below start from a small parent.
        if (!std::filesystem::exists(archive) && !inChild([&] {
                                                      buildArchive(archive, count);
                                                      return 0;
                                                  }).ok())
            return 1;
        const auto base = inChild([&] {
            kx::TreskStore store(archive.string());
            (void)store.conversations("bench");
            return 0;
        });
        allOk = allOk && base.ok();
        std::printf("%-9lld %-6s %9.1f %9s %9s %5s %22s %10s  load %.1f\n", count, "(open)", base.peakKiB / 1024.0, "-",
                    "-", "-", "-", "-", base.load);
    }

    // One export's figures over the runs, per message.
    struct Figure {
        Runs cpu, wall;
        double peakMB = 0, fileMB = 0;
        int times = 1;
        bool ok = true;
    };
    const std::vector<kx::ExportFormat> formats = {kx::ExportFormat::json, kx::ExportFormat::csv,
                                                   kx::ExportFormat::pdf};
    auto exported = [](kx::ExportFormat format, long long count) {
        return format != kx::ExportFormat::pdf || count <= 100000;
    };
    std::map<std::pair<std::size_t, long long>, Figure> figures; // by format and size
    // The runs of one format take turns between the sizes, so that the runs a
    // ratio compares met the same load.
    for (std::size_t f = 0; f < formats.size(); ++f)
        for (int run = 0; run < kRuns; ++run)
            for (const long long count : sizes) {
                if (!exported(formats[f], count)) continue;
                const std::filesystem::path archive = archiveOf(count);
                const std::filesystem::path out = folder / ("bench-" + std::to_string(count) + "." +
                                                            kx::exportFormatExtension(formats[f]));
                Figure& figure = figures[{f, count}];
                const Step r = repeatedInChild(
                    [&] {
                        std::filesystem::remove(out);
                        kx::TreskStore store(archive.string());
                        const kx::ConversationExporter exporter(store, "bench",
                                                                (archive.parent_path() / "attachments").string(), names,
                                                                kx::ExportTimeZone::fixed(0, "UTC"),
                                                                kx::ConversationExporter::kDefaultPageSize);
                        exporter.write(kHandle, formats[f], out.string(), kx::fromUnixSeconds(1733700000), "bench");
                    },
                    kLeastProcessorSeconds, figure.times);
                figure.ok = figure.ok && r.ok();
                allOk = allOk && r.ok();
                figure.cpu.add(r.cpuSeconds * 1e6 / static_cast<double>(count), r.load);
                figure.wall.add(r.seconds * 1e6 / static_cast<double>(count), r.load);
                figure.peakMB = std::max(figure.peakMB, r.peakKiB / 1024.0);
                std::error_code ec;
                const auto size = std::filesystem::file_size(out, ec);
                figure.fileMB = ec ? 0.0 : static_cast<double>(size) / 1e6;
            }
    for (const long long count : sizes)
        for (std::size_t f = 0; f < formats.size(); ++f) {
            const auto found = figures.find({f, count});
            if (found == figures.end()) continue;
            const Figure& figure = found->second;
            char range[64];
            std::snprintf(range, sizeof range, "%.2f [%.2f-%.2f]", figure.cpu.median(), figure.cpu.lowest(),
                          figure.cpu.highest());
            std::printf("%-9lld %-6s %9.1f %9.1f %9.2f %5d %22s %10.2f  %s%s\n", count,
                        kx::exportFormatLabel(formats[f]).c_str(), figure.peakMB, figure.fileMB,
                        figure.wall.median() * static_cast<double>(count) / 1e6, figure.times, range,
                        figure.wall.median(), figure.cpu.load().c_str(), figure.ok ? "" : "   FAILED");
        }
    for (std::size_t f = 0; f < formats.size(); ++f) {
        const auto small = figures.find({f, 10000}), large = figures.find({f, 1000000});
        if (small == figures.end() || large == figures.end()) continue;
        std::printf("%s: %.2f us per message at 1,000,000 against %.2f at 10,000; run by run: %s\n",
                    kx::exportFormatLabel(formats[f]).c_str(), large->second.cpu.median(), small->second.cpu.median(),
                    kx::bench::judged(Runs::ratios(large->second.cpu, small->second.cpu), 1.2, "x",
                                      large->second.ok && small->second.ok)
                        .c_str());
    }
    return allOk ? 0 : 1;
}
