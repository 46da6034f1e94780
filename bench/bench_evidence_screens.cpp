// Search and export figures through the real screens on the offscreen
// platform: search p50/p95 over 50 queries (rare words; words in 10% of
// messages), each with its total count, on an archive of 1,000,000 messages or
// more, beside the plain query on the same files in the same run: the
// full-text count, and the records of the 200 newest matches read from the
// archive (the records the screen shows), each statement prepared afresh as
// the sqlite3 shell runs them. Each set of 50 queries runs three times; the
// verdict is the median of the runs' ratios, with their spread and the load.
// Then exporting a 100,000-message conversation as JSON, CSV and PDF from the
// export sheet, with the longest time the window's event loop went unserved.
//
//   bench_evidence_screens [folder=/tmp/kelvara-bench-evidence] [messages=1000000] [search]
//
// "search" leaves the exports out. The archive is generated once into the
// folder (one per size) and reused by later runs.
#include "app/model/app_model.h"
#include "app/model/evidence_model.h"
#include "archives.h"
#include "core/evidence/seal_anchor_client.h"
#include "reading/export_conversation_view.h"
#include "reading/model/search_model.h"
#include "runs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr long long kLongConversation = 100000;
constexpr int kConversations = 1000;
const kx::Date kStart = kx::fromUnixSeconds(1500000000);

std::string handleOf(long long i) {
    // The first 100,000 messages are one conversation; the rest are spread out.
    const long long c = i < kLongConversation ? 0 : 1 + i % (kConversations - 1);
    return "+1555" + std::to_string(1000000 + c);
}

std::string textOf(long long i) {
    static const char* words[] = {"see",  "you",    "at",    "the",  "station", "tomorrow", "thanks",
                                  "for",  "dinner", "on",    "my",   "way",     "running",  "late",
                                  "call", "me",     "later", "東京", "😀",       "Grüße"};
    std::string text;
    const int n = 4 + static_cast<int>((i * 7919) % 16);
    for (int k = 0; k < n; ++k) {
        if (k) text += ' ';
        text += words[(i + k * 31) % (sizeof words / sizeof *words)];
    }
    // Five words each in 10% of messages; fifty rare words in 50 messages each.
    if (i % 10 < 5) text += " amber" + std::to_string(i % 10);
    if (i % 20000 < 50) text += " rare" + std::to_string(i % 20000);
    return text;
}

void build(const std::filesystem::path& db, long long messages) {
    if (std::filesystem::exists(db)) return;
    std::printf("building %s (%lld messages) ...\n", db.c_str(), messages);
    std::fflush(stdout);
    QElapsedTimer t;
    t.start();
    std::vector<std::string> handles;
    for (int c = 0; c < kConversations; ++c) handles.push_back("+1555" + std::to_string(1000000 + c));
    if (const auto problem = kx::bench::writeSearchableArchive(db, kStart, handles, messages, handleOf, textOf, "B-",
                                                               std::chrono::seconds(37)))
        std::printf("the search index could not be built: %s\n", problem->c_str());
    std::printf("built in %.1f s\n", static_cast<double>(t.elapsed()) / 1000.0);
}

// Reads a file once, as `cat` would, so that every search starts from the
// system's cache whatever the system dropped of it since the file was written:
// the plain query and the search are then compared on the same footing.
void readThrough(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return;
    std::vector<char> buffer(1 << 20);
    while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
    }
    std::fclose(f);
}

template <typename Condition>
void waitFor(Condition&& condition) {
    while (!condition()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// One search from the screen's model, the window's thread waiting in its event
// loop meanwhile as it does in the application (polling it instead would keep
// a processor busy beside the search).
void searchAndWait(SearchModel& search, const std::string& word) {
    QEventLoop loop;
    QObject::connect(&search, &SearchModel::finished, &loop, &QEventLoop::quit);
    search.search(QString::fromStdString(word), "bench");
    if (search.isSearching()) loop.exec();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The longest gap between turns of the event loop while it is watched.
struct StallWatch {
    QTimer timer;
    QElapsedTimer since;
    double longest = 0;
    StallWatch() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, static_cast<double>(since.nsecsElapsed()) / 1e6);
            since.restart();
        });
    }
    void start() {
        longest = 0;
        since.start();
        timer.start();
    }
    void stop() { timer.stop(); }
};

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp/kelvara-bench-evidence";
    const long long messages = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const bool exports = !(argc > 3 && std::string(argv[3]) == "search");
    std::filesystem::create_directories(folder / "home");
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("HOME", (folder / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "home/.local/share").c_str(), 1);
    QApplication app(argc, argv);
    const std::filesystem::path root = folder / ("Tresk-" + std::to_string(messages));
    const std::filesystem::path db = root / "bench" / "tresk.db";
    build(db, messages);
    readThrough(db);
    readThrough(kx::searchIndexPath(db.string()));

    AppModel model;
    model.setDestinationRoot(QString::fromStdString(root.string()));
    kx::Source s;
    s.id = "bench";
    s.owner = "bench";
    s.path = (folder / "nowhere").string();
    model.mutableRegistry().add(s);
    // No seal server is asked: anchoring is not what is measured.
    model.evidence().setSealAnchorClientFactory([] { return kx::SealAnchorClient("http://127.0.0.1:9/tsr"); });
    waitFor([&] { return model.tasks().idle(); });

    std::printf("search and export figures (%s, %lld messages)\n", folder.c_str(), messages);
    SearchModel search(model);
    // The plain query on a connection of its own to the archive with the
    // index beside it, each statement prepared afresh as the shell does: the
    // count, and the records of the 200 newest matches with their sources.
    SQLite::Database archive(db.string(), SQLite::OPEN_READONLY);
    {
        SQLite::Statement attach(archive, "ATTACH DATABASE ? AS idx");
        attach.bind(1, kx::searchIndexPath(db.string()));
        attach.exec();
    }
    struct Plain {
        int64_t count = 0, records = 0;
    };
    auto plain = [&](const std::string& word) {
        Plain found;
        SQLite::Statement count(archive, "SELECT count(*) FROM idx.search WHERE search MATCH ?");
        count.bind(1, word);
        count.executeStep();
        found.count = count.getColumn(0).getInt64();
        SQLite::Statement newest(
            archive, "SELECT m.guid, m.text, m.date, h.handle, c.display_name, m.is_from_me, c.key, m.service, "
                     "(SELECT group_concat(s.source_id) FROM message_sources ms JOIN sources s ON s.id = ms.source_id "
                     "WHERE ms.message_id = m.id) FROM messages m LEFT JOIN handles h ON h.id = m.handle_id "
                     "LEFT JOIN conversations c ON c.id = m.conversation_id WHERE m.id IN (SELECT rowid FROM "
                     "idx.search WHERE search MATCH ? ORDER BY rowid DESC LIMIT ?)");
        newest.bind(1, word);
        newest.bind(2, SearchModel::kLimit);
        while (newest.executeStep()) {
            for (int i = 0; i < newest.getColumnCount(); ++i) (void)newest.getColumn(i).getText();
            ++found.records;
        }
        return found;
    };
    constexpr int kQueries = 50;
    // `most` (ms) and `target` (times the plain query) zero: a figure without
    // targets of its own.
    auto run = [&](const std::vector<std::string>& words, const char* what, double most, double target) {
        kx::bench::Runs searchP95, plainP95;
        std::vector<double> times, plainTimes, storeTimes;                     // of every run
        kx::TreskStore store(db.string(), kx::TreskStore::OneThreadAtATime{}); // as the screen opens its own
        qint64 total = 0;
        searchAndWait(search, words[0]); // warm the caches once
        (void)plain(words[0]);
        bool agree = true;
        for (int r = 0; r < kx::bench::kLeastRuns; ++r) {
            std::vector<double> these, plainThese;
            for (int q = 0; q < kQueries; ++q) {
                const std::string& word = words[static_cast<size_t>(q) % words.size()];
                searchAndWait(search, word);
                these.push_back(*search.elapsed());
                total += search.totalMatches();
                QElapsedTimer t;
                t.start();
                const Plain found = plain(word);
                plainThese.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
                agree = agree && found.count == search.totalMatches() &&
                        found.records == static_cast<int64_t>(search.results().size());
                t.start();
                (void)store.searchWithTotal(word, "bench", SearchModel::kLimit);
                storeTimes.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
            }
            searchP95.add(percentile(these, 0.95));
            plainP95.add(percentile(plainThese, 0.95));
            times.insert(times.end(), these.begin(), these.end());
            plainTimes.insert(plainTimes.end(), plainThese.begin(), plainThese.end());
        }
        const auto queries = static_cast<qint64>(times.size());
        std::printf("  %-44s p50 %7.2f ms  p95 %s  (%lld matches per query%s)\n", what, percentile(times, 0.5),
                    searchP95.summary(2, " ms").c_str(), static_cast<long long>(total / queries),
                    agree ? "" : "; COUNTS OR RECORDS DIFFER FROM THE PLAIN QUERY'S");
        std::printf("  %-44s p50 %7.2f ms  p95 %s\n", "  plain query: count, 200 newest records",
                    percentile(plainTimes, 0.5), plainP95.summary(2, " ms").c_str());
        if (most > 0)
            std::printf("  %-44s %s\n", "  search p95, run by run", kx::bench::judged(searchP95, most, " ms").c_str());
        const kx::bench::Runs ratios = kx::bench::Runs::ratios(searchP95, plainP95);
        if (target > 0)
            std::printf("  %-44s %s\n", "  search p95 over the plain p95, run by run",
                        kx::bench::judged(ratios, target, "x", agree).c_str());
        else
            std::printf("  %-44s %s, %s\n", "  search p95 over the plain p95, run by run",
                        ratios.summary(2, "x").c_str(), ratios.load().c_str());
        std::printf("  %-44s p50 %7.2f ms  p95 %7.2f ms\n", "  of the search, the store's own part",
                    percentile(storeTimes, 0.5), percentile(storeTimes, 0.95));
    };
    std::vector<std::string> rare, common;
    for (int i = 0; i < 50; ++i) rare.push_back("rare" + std::to_string(i));
    for (int i = 0; i < 5; ++i) common.push_back("amber" + std::to_string(i));
    // What every search costs before it reads anything: the hand-off to a
    // worker thread and back to the window's.
    std::vector<std::string> absent;
    for (int i = 0; i < 50; ++i) absent.push_back("absent" + std::to_string(i));
    run(absent, "search, word in no message (the hand-off)", 0, 0);
    run(rare, "search, rare word, with its count", 50, 3);
    run(common, "search, word in 10% of messages, with its count", 150, 3);
    if (!exports) return 0;

    kx::TreskStore::ConversationSummary conversation;
    conversation.handle = handleOf(0);
    conversation.messageCount = kLongConversation;
    StallWatch stalls;
    for (auto format : kx::kExportFormatAllCases) {
        const auto to = folder / ("export." + kx::exportFormatExtension(format));
        ExportConversationView sheet(model, "bench", conversation);
        sheet.setDestinationChooser(
            [&](const QString&, const QString&) { return QString::fromStdString(to.string()); });
        sheet.show();
        QElapsedTimer t;
        t.start();
        stalls.start();
        sheet.setFormat(format);
        sheet.startExport();
        waitFor([&] { return !sheet.isExporting(); });
        stalls.stop();
        const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
        std::printf("  export of 100,000 messages as %-4s from the sheet %7.1f s  (%s, %.1f MB; longest event-loop "
                    "gap %.0f ms; target %s)\n",
                    kx::exportFormatLabel(format).c_str(), seconds, sheet.result() ? "sealed" : "FAILED",
                    std::filesystem::exists(to) ? static_cast<double>(std::filesystem::file_size(to)) / 1e6 : 0.0,
                    stalls.longest, format == kx::ExportFormat::pdf ? "< 60 s" : "< 10 s");
        if (!sheet.result()) std::printf("    %s\n", sheet.problem().toStdString().c_str());
    }
    return 0;
}
