// Screens benchmark: how long the sources and coverage screens take to build
// and to paint for the first time, and how long one scroll step takes; and how
// long the search screen holds the window's thread for each search.
//
//  - Sources: N registered sources (default 500), each with a deletion verdict
//    (every third expanded-worthy, with reasons), duplicate findings for a
//    fifth of them and identical groups.
//  - Coverage: M owners (default 10), each with 20 years of history and G gaps
//    (default 300).
//  - Search: an archive of M messages (default 1,000,000), generated once into
//    the folder and reused. Each run makes 24 searches on the screen, results
//    holding colour emoji and results without in turn, and takes the longest
//    time the window's event loop went unserved from pressing Search until the
//    results were drawn, beside the store's own query for the same words.
//    Target: the longest hold of a run at most 50 ms, by the median of the runs.
//
//   bench_screens [sources] [owners] [gaps]
//   bench_screens search [messages] [runs=3] [folder=/tmp/kelvara-bench-screens]
//
// Runs on the offscreen platform with a private home folder, so nothing of the
// user's is read or written. A plain window is shown and painted first, as the
// main window always is before a screen is built, so the figures do not carry
// the process's first-window costs (fonts, the symbol renderer, the backing
// store).
#include "app/model/analysis_model.h"
#include "app/model/app_model.h"
#include "app/ui/symbols.h"
#include "archives.h"
#include "reading/model/search_model.h"
#include "reading/search_view.h"
#include "runs.h"
#include "sources/coverage_view.h"
#include "sources/sources_view.h"
#include "tests/sources/coverage_samples.h"
#include "tests/support/model_test_access.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

// Wall time and the GUI thread's own CPU time: on a busy machine the wall time
// includes waiting for a core, the CPU time is what the screen itself costs.
struct Stopwatch {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = threadCpuMs();
    static double threadCpuMs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    struct Reading {
        double wall = 0;
        double cpu = 0;
    };
    Reading lap() {
        const auto now = std::chrono::steady_clock::now();
        const double c = threadCpuMs();
        Reading r{std::chrono::duration<double, std::milli>(now - wall).count(), c - cpu};
        wall = now;
        cpu = c;
        return r;
    }
};

struct Figures {
    Stopwatch::Reading build;
    Stopwatch::Reading firstPaint;
    Stopwatch::Reading scrollStep;
};

// Builds a screen in a window, paints it once, then scrolls `bar` through its
// range in steps, painting each.
template <typename Make>
Figures measure(Make make, const std::function<QScrollBar*(QWidget*)>& scrollBarOf) {
    Figures f;
    auto window = std::make_unique<QWidget>();
    window->resize(900, 720);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    Stopwatch watch;
    QWidget* screen = make(window.get());
    layout->addWidget(screen);
    window->show();
    QCoreApplication::processEvents();
    f.build = watch.lap();
    const QPixmap first = window->grab();
    f.firstPaint = watch.lap();
    (void)first;

    QScrollBar* bar = scrollBarOf(screen);
    if (bar && bar->maximum() > 0) {
        const int steps = 60;
        watch.lap();
        for (int i = 1; i <= steps; ++i) {
            bar->setValue(bar->maximum() * i / steps);
            QCoreApplication::processEvents();
            const QPixmap frame = window->grab();
            (void)frame;
        }
        f.scrollStep = watch.lap();
        f.scrollStep.wall /= steps;
        f.scrollStep.cpu /= steps;
    }
    return f;
}

void print(const char* what, const Figures& f) {
    auto both = [](double wall, double cpu) {
        return std::to_string(static_cast<int>(wall + 0.5)) + " ms (CPU " +
               std::to_string(static_cast<int>(cpu + 0.5)) + " ms)";
    };
    std::cout << what << ": build " << both(f.build.wall, f.build.cpu) << ", first paint "
              << both(f.firstPaint.wall, f.firstPaint.cpu) << ", build + first paint "
              << both(f.build.wall + f.firstPaint.wall, f.build.cpu + f.firstPaint.cpu)
              << ", one scroll step with a full repaint " << both(f.scrollStep.wall, f.scrollStep.cpu) << "\n";
}

// ---- Search ----

const kx::Date kSearchStart = kx::fromUnixSeconds(1500000000);

// Every fourth message holds colour emoji; "party" finds only those, "amber"
// words none of them; "rare" words are in 40 messages each.
std::string searchText(long long i) {
    static const char* words[] = {"see",    "you", "at", "the", "station", "tomorrow", "thanks", "for",
                                  "dinner", "on",  "my", "way", "running", "late",     "call",   "me"};
    std::string text;
    for (int k = 0, n = 5 + static_cast<int>(i * 7919 % 14); k < n; ++k)
        text += std::string(k ? " " : "") + words[(i + k * 31) % 16];
    if (i % 4 == 0) text += " party 🎉😀🚀 " + std::string(i % 8 ? "👍🏽" : "🇯🇵🍣");
    else if (i % 4 == 1) text += " amber" + std::to_string(i % 5);
    if (i % 25000 < 40) text += " rare" + std::to_string(i % 25000);
    return text;
}

void buildSearchArchive(const std::filesystem::path& db, long long messages) {
    // A build cut short leaves no "built" mark and is done again.
    const auto built = db.parent_path() / "built";
    if (std::filesystem::exists(built)) return;
    std::filesystem::remove_all(db.parent_path());
    std::cout << "building " << db.string() << " (" << messages << " messages) ..." << std::endl;
    std::vector<std::string> handles;
    for (int c = 0; c < 500; ++c) handles.push_back("+1555" + std::to_string(2000000 + c));
    const auto handleOf = [](long long i) { return "+1555" + std::to_string(2000000 + i % 500); };
    if (const auto problem = kx::bench::writeSearchableArchive(db, kSearchStart, handles, messages, handleOf,
                                                               searchText, "S-", std::chrono::seconds(41))) {
        std::cout << "the search index could not be built: " << *problem << "\n";
        std::exit(1);
    }
    std::ofstream(built.string()) << messages << "\n";
}

// The longest gap between turns of the window's event loop while it is watched.
struct HoldWatch {
    QTimer timer;
    QElapsedTimer since;
    double longest = 0;
    HoldWatch() {
        timer.setInterval(2);
        QObject::connect(&timer, &QTimer::timeout, [this] { lap(); });
    }
    void lap() {
        longest = std::max(longest, static_cast<double>(since.nsecsElapsed()) / 1e6);
        since.restart();
    }
    double cpuAtStart = 0, cpu = 0; // the window thread's own processor time while watched
    void start() {
        longest = 0;
        cpuAtStart = Stopwatch::threadCpuMs();
        since.start();
        timer.start();
    }
    void stop() {
        lap();
        timer.stop();
        cpu = Stopwatch::threadCpuMs() - cpuAtStart;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int benchSearch(int argc, char** argv, const std::filesystem::path& home) {
    const long long messages = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::filesystem::path folder = argc > 4 ? argv[4] : "/tmp/kelvara-bench-screens";
    const auto root = folder / ("Tresk-" + std::to_string(messages));
    const auto db = root / "bench" / "tresk.db";
    buildSearchArchive(db, messages);

    AppModel model;
    model.setDestinationRoot(QString::fromStdString(root.string()));
    kx::Source s;
    s.id = "bench";
    s.owner = "bench";
    s.path = (home / "nowhere").string();
    model.mutableRegistry().add(s);
    emit model.registryChanged();

    QWidget window;
    window.resize(1200, 800);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new SearchView(model, &window);
    layout->addWidget(view);
    window.show();
    QCoreApplication::processEvents();

    kx::TreskStore store(db.string(), kx::TreskStore::OneThreadAtATime{});
    const std::vector<std::string> words = {"party", "amber1", "party", "rare7", "party", "amber3"};
    HoldWatch hold;
    // Presses Search and serves the window until the results are drawn.
    auto searchOnce = [&](const std::string& word) {
        view->queryField()->setText(QString::fromStdString(word));
        QEventLoop loop;
        const auto done = QObject::connect(&view->searchModel(), &SearchModel::finished, &loop, [&] {
            QTimer::singleShot(60, &loop, &QEventLoop::quit); // the results' layout and first paint
        });
        hold.start();
        view->runSearch();
        loop.exec();
        hold.stop();
        QObject::disconnect(done);
        return hold.longest;
    };
    searchOnce("party"); // the first search opens the store and loads the fonts
    std::printf("search screen (%lld messages, window 1200x800): how long one search holds the window's thread\n",
                messages);
    kx::bench::Runs longestOfRuns;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> holds, cpu, shown, queries;
        for (int q = 0; q < 24; ++q) {
            const std::string& word = words[static_cast<size_t>(q) % words.size()];
            holds.push_back(searchOnce(word));
            cpu.push_back(hold.cpu);
            shown.push_back(view->searchModel().elapsed().value_or(0));
            QElapsedTimer t;
            t.start();
            (void)store.searchWithTotal(word, "bench", SearchModel::kLimit);
            queries.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        const double longest = *std::max_element(holds.begin(), holds.end());
        longestOfRuns.add(longest);
        std::printf("  run %d: window held p50 %6.1f ms, longest %6.1f ms (the window thread's processor time for a "
                    "whole search p50 %5.1f ms, most %5.1f ms); the store's query p50 %5.1f ms, longest %5.1f ms; "
                    "search shown as taking p50 %5.1f ms; load %.2f\n",
                    r + 1, median(holds), longest, median(cpu), *std::max_element(cpu.begin(), cpu.end()),
                    median(queries), *std::max_element(queries.begin(), queries.end()), median(shown),
                    kx::bench::loadNow());
    }
    std::printf("  longest hold per run: %s\n", kx::bench::judged(longestOfRuns, 50, " ms").c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool search = argc > 1 && std::string(argv[1]) == "search";
    const int sourceCount = argc > 1 && !search ? std::atoi(argv[1]) : 500;
    const int owners = argc > 2 ? std::atoi(argv[2]) : 10;
    const int gaps = argc > 3 ? std::atoi(argv[3]) : 300;

    const auto home = std::filesystem::temp_directory_path() / ("kx-bench-screens-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "sources");
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(var, home.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kelvara");

    {
        // The main window with its sidebar of symbols is up before any screen.
        QWidget warm;
        warm.resize(900, 720);
        auto* sidebar = new QVBoxLayout(&warm);
        for (const char* symbol : {"tray.full", "chart.bar.xaxis", "magnifyingglass"}) {
            auto* row = new QPushButton(symbolIcon(QString::fromLatin1(symbol)), QString::fromLatin1(symbol), &warm);
            sidebar->addWidget(row);
        }
        warm.show();
        QCoreApplication::processEvents();
        (void)warm.grab();
    }
    if (search) {
        const int status = benchSearch(argc, argv, home);
        std::filesystem::remove_all(home);
        return status;
    }
    {
        AppModel model;
        const kx::Date now = model.clock().now();

        // ---- Sources ----
        kx::DeletionSafetyReport report;
        AnalysisModel::DuplicateFindings findings;
        AnalysisModel::IdenticalGroups groups;
        for (int i = 0; i < sourceCount; ++i) {
            const std::string id = "source-" + std::to_string(i);
            const auto folder = home / "sources" / id;
            if (i % 4 != 1) std::filesystem::create_directories(folder); // every fourth is unreachable
            kx::Source s;
            s.id = id;
            s.owner = "owner-" + std::to_string(i % 7);
            s.path = folder.string();
            s.label = i % 2 ? std::optional<std::string>("Old MacBook backup " + std::to_string(i)) : std::nullopt;
            if (i % 3) s.lastScanned = now - std::chrono::hours(i);
            model.mutableRegistry().add(s);
            kx::SourceDeletionReport r;
            r.sourceId = id;
            r.messagesRead = 10000 + i;
            r.messagesInArchive = 10000 + i;
            r.uniqueMessages = i % 5;
            r.verdict = static_cast<kx::SourceDeletionReport::Verdict>(i % 3);
            r.reasons = {"12 messages in this source are not in the archive.", "An attachment differs in size."};
            report.sources.push_back(r);
            if (i % 5 == 0 && i + 1 < sourceCount) {
                findings[id] = {id, "identical", "source-" + std::to_string(i + 1), "Both hold the same messages."};
                groups.push_back({id, "source-" + std::to_string(i + 1)});
            }
        }
        emit model.registryChanged();
        ModelTestAccess::setDeletion(model.analysis(), report);
        ModelTestAccess::setDuplicates(model.analysis(), findings, groups);
        const Figures sources = measure(
            [&](QWidget* parent) { return new sources::SourcesView(model, parent); },
            [](QWidget* screen) { return static_cast<sources::SourcesView*>(screen)->list()->verticalScrollBar(); });
        std::cout << sourceCount << " sources, " << groups.size() << " identical groups\n";
        print("Sources screen", sources);

        // ---- Coverage ----
        AnalysisModel::Coverage coverage;
        for (int i = 0; i < owners; ++i)
            coverage.push_back(kx::test::sampleCoverage("owner-" + std::to_string(i), now, 20, gaps));
        ModelTestAccess::setCoverage(model.analysis(), coverage);
        const Figures cov = measure([&](QWidget* parent) { return new sources::CoverageView(model, parent); },
                                    [](QWidget* screen) {
                                        auto* area = screen->findChild<QScrollArea*>(QStringLiteral("coverageScroll"));
                                        return area ? area->verticalScrollBar() : nullptr;
                                    });
        std::cout << owners << " owners, 20 years, " << gaps << " gaps each\n";
        print("Coverage screen", cov);
    }
    std::filesystem::remove_all(home);
    return 0;
}
