#include "core/archive/archive_layout.h"
#include "core/archive/tresk_engine.h"
#include "tests/core/archive/fake_ingester.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kx;
using kx::test::TempDir;

TEST(StatusFile, ARunOverOneItCouldNotReadKeepsItBesideTheNewOneAndSaysSo) {
    TempDir dir;
    const std::string root = (dir / "Tresk").string();
    const std::string status = ArchiveLayout(root).statusFile();
    std::filesystem::create_directories(root);
    const std::string damaged = "{\"status\": \"succeeded\", \"runDate\": ";
    test::writeAll(status, damaged);
    std::optional<std::string> problem;
    EXPECT_FALSE(TreskEngine::readStatus(status, &problem)); // no run known
    EXPECT_TRUE(problem);

    auto ingester = std::make_shared<test::FakeIngester>();
    ingester->data["/src/mac"] = test::makeChat("+15550001", 3, "g", fromUnixSeconds(1.7e9));
    SourceRegistry registry;
    Source s;
    s.id = "mac";
    s.owner = "jo";
    s.path = "/src/mac";
    registry.add(s);
    TreskEngine engine(registry, root, IngesterRegistry({ingester}), std::make_shared<MapContactResolver>(), {});
    const auto report = engine.run({});

    EXPECT_EQ(test::readAll(status + ".unreadable"), damaged);
    EXPECT_TRUE(TreskEngine::readStatus(status, &problem));
    EXPECT_FALSE(problem);
    EXPECT_TRUE(std::any_of(report.errors.begin(), report.errors.end(), [&](const std::string& e) {
        return e.find("kept as " + status + ".unreadable") != std::string::npos;
    })) << testing::PrintToString(report.errors);

    // The next run reads the status it left and keeps nothing more.
    engine.run({});
    EXPECT_FALSE(std::filesystem::exists(status + ".unreadable-2"));
}
