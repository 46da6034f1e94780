// The configuration and status files as their readers meet them when someone
// (or something) has put a pipe, a device or a folder in their place, or a file
// that holds nothing the reader knows.
#include "core/archive/archive_layout.h"
#include "core/archive/machine_run_report.h"
#include "core/archive/tresk_engine.h"
#include "core/backup/config_file.h"
#include "core/contacts/contact_overrides.h"
#include "core/filters/filter_set.h"
#include "core/health/health_alert_settings.h"
#include "core/household/household_store.h"
#include "core/household/machine_identity.h"
#include "core/platform/config_layout.h"
#include "core/platform/error.h"
#include "core/platform/fs.h"
#include "core/sources/source.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

namespace fs = std::filesystem;
using kx::test::TempDir;

namespace {

enum class NotAFile { pipe, linkToPipe, linkToDevice, folder };

std::string describe(NotAFile k) {
    switch (k) {
    case NotAFile::pipe: return "pipe";
    case NotAFile::linkToPipe: return "linkToPipe";
    case NotAFile::linkToDevice: return "linkToDevice";
    case NotAFile::folder: return "folder";
    }
    return "?";
}

// The words the reader's sentence must hold for each kind.
std::string expectedWords(NotAFile k) {
    switch (k) {
    case NotAFile::pipe:
    case NotAFile::linkToPipe: return "is a pipe, not a file";
    case NotAFile::linkToDevice: return "is a device, not a file";
    case NotAFile::folder: return "is a folder, not a file";
    }
    return "?";
}

void putInPlace(const fs::path& at, NotAFile k) {
    switch (k) {
    case NotAFile::pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case NotAFile::linkToPipe: {
        const fs::path pipe = at.string() + ".the-pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        fs::create_symlink(pipe, at);
        break;
    }
    case NotAFile::linkToDevice: fs::create_symlink("/dev/zero", at); break;
    case NotAFile::folder: fs::create_directory(at); break;
    }
}

struct Reader {
    std::string file; // under the configuration folder, or the archive root for the status files
    bool inRoot = false;
    // Reads it as the application and kxctl do; returns the sentence given for
    // an unreadable file ("" when the reader saw nothing wrong).
    std::function<std::string(const fs::path& config, const fs::path& root)> read;
};

template <class F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const kx::Error& e) {
        return e.what();
    }
    return {};
}

std::vector<Reader> readers() {
    using kx::ConfigLayout;
    const auto at = [](const fs::path& config, const char* name) { return (config / name).string(); };
    return {
        {ConfigLayout::kSourcesFile, false,
         [at](const fs::path& c, const fs::path&) {
             return kx::SourceRegistry::loadOrReport(at(c, ConfigLayout::kSourcesFile)).problem.value_or("");
         }},
        {ConfigLayout::kFiltersFile, false,
         [at](const fs::path& c, const fs::path&) {
             return kx::FilterSet::load(at(c, ConfigLayout::kFiltersFile)).loadProblem().value_or("");
         }},
        {kx::HouseholdStore::kFileName, false,
         [](const fs::path& c, const fs::path&) { return kx::HouseholdStore::load(c.string()).problem; }},
        {kx::MachineIdentity::kFileName, false,
         [](const fs::path& c, const fs::path&) {
             return thrown([&] {
                 kx::MachineIdentity::resolve(
                     c.string(), [] { return std::string("0F3C2B1A-1111-4222-8333-944455556666"); },
                     std::chrono::system_clock::now());
             });
         }},
        {ConfigLayout::kContactOverridesFile, false,
         [at](const fs::path& c, const fs::path&) {
             return thrown([&] { kx::ContactOverrides::load(at(c, ConfigLayout::kContactOverridesFile)); });
         }},
        {ConfigLayout::kDestinationsFile, false,
         [at](const fs::path& c, const fs::path&) {
             const std::function<nlohmann::json(const nlohmann::json&)> same = [](const nlohmann::json& j) {
                 return j;
             };
             return kx::ConfigFile::load(at(c, ConfigLayout::kDestinationsFile), same).reason;
         }},
        {ConfigLayout::kAlertsFile, false,
         [at](const fs::path& c, const fs::path&) {
             return kx::HealthAlertSettings::load(at(c, ConfigLayout::kAlertsFile)).loadProblem.value_or("");
         }},
        {"STATUS.json", true,
         [](const fs::path&, const fs::path& r) {
             std::optional<std::string> problem;
             EXPECT_FALSE(kx::TreskEngine::readStatus(kx::ArchiveLayout(r.string()).statusFile(), &problem));
             return problem.value_or("");
         }},
    };
}

// Runs a reader, failing the test (not hanging it) when it waits on what it reads.
std::string readWithin(const std::function<std::string()>& read, const fs::path& file) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "reading " << file << " did not end";
        // A reader waiting for a writer on the pipe is let go.
        const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return done.get();
}

class NotARegularFile : public testing::TestWithParam<NotAFile> {};

} // namespace

TEST_P(NotARegularFile, EveryConfigurationAndStatusReaderEndsAtOnceWithASentenceAndLeavesItThere) {
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.file);
        TempDir dir;
        const fs::path config = dir / "config", root = dir / "root";
        fs::create_directories(config);
        fs::create_directories(root);
        const fs::path file = (reader.inRoot ? root : config) / reader.file;
        putInPlace(file, GetParam());
        const auto before = fs::symlink_status(file).type();

        const std::string sentence = readWithin([&] { return reader.read(config, root); }, file);
        EXPECT_NE(sentence.find(expectedWords(GetParam())), std::string::npos) << sentence;
        EXPECT_EQ(fs::symlink_status(file).type(), before);
    }

    // The run reports in the root are scanned past the one that is not a file.
    TempDir dir;
    kx::MachineRunReport good;
    good.machineID = "good-mac";
    good.runAt = std::chrono::system_clock::now();
    good.write(dir.path().string());
    const fs::path bad = kx::ArchiveLayout(dir.path().string()).machineReport("bad-mac");
    putInPlace(bad, GetParam());
    const auto reports = readWithin(
        [&] {
            std::string ids;
            for (const auto& r : kx::MachineRunReport::readAll(dir.path().string())) ids += r.machineID + " ";
            return ids;
        },
        bad);
    EXPECT_EQ(reports, "good-mac ");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFile,
                         testing::Values(NotAFile::pipe, NotAFile::linkToPipe, NotAFile::linkToDevice,
                                         NotAFile::folder),
                         [](const auto& kind) { return describe(kind.param); });

TEST(FileOfAnotherShape, IsKeptBesideTheFileTheNextSaveWrites) {
    TempDir dir;
    const kx::ConfigLayout config(dir.path().string());
    const std::string foreign = R"({"version": 1, "settings": {"Mum": "+15550001"}})";
    struct Case {
        std::string path;
        std::function<std::optional<std::string>()> loadAndSave;
        std::string savedWord; // in the new file
    };
    const std::vector<Case> cases = {
        {config.alerts(),
         [&] {
             auto s = kx::HealthAlertSettings::load(config.alerts());
             EXPECT_FALSE(s.loadProblem);
             s.warnAfterDays = 14;
             return s.save(config.alerts());
         },
         "warnAfterDays"},
        {config.contactOverrides(),
         [&] {
             auto o = kx::ContactOverrides::load(config.contactOverrides());
             o.set("sam@example.com", "Sam");
             return o.save(config.contactOverrides());
         },
         "sam@example.com"},
        {kx::HouseholdStore::path(config.folder()),
         [&] {
             auto l = kx::HouseholdStore::load(config.folder());
             EXPECT_EQ(l.outcome, kx::HouseholdLoad::Outcome::loaded);
             l.household.recordRun("jo", "mac-1", "Jo's Mac", std::chrono::system_clock::now(), 3);
             std::optional<std::string> kept;
             EXPECT_TRUE(kx::HouseholdStore::save(l.household, config.folder(), false, &kept));
             return kept;
         },
         "mac-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        kx::test::writeAll(c.path, foreign);
        const auto kept = c.loadAndSave();
        ASSERT_TRUE(kept);
        EXPECT_NE(kept->find(c.path + ".unreadable"), std::string::npos) << *kept;
        EXPECT_EQ(kx::test::readAll(c.path + ".unreadable"), foreign);
        EXPECT_NE(kx::test::readAll(c.path).find(c.savedWord), std::string::npos);
        // The new file reads, so the save after it keeps nothing more.
        EXPECT_FALSE(c.loadAndSave());
        EXPECT_FALSE(fs::exists(c.path + ".unreadable-2"));

        // A second foreign file does not take the place of the first one kept.
        kx::test::writeAll(c.path, foreign + " ");
        EXPECT_NE(c.loadAndSave().value_or("").find(c.path + ".unreadable-2"), std::string::npos);
        EXPECT_EQ(kx::test::readAll(c.path + ".unreadable"), foreign);
        EXPECT_EQ(kx::test::readAll(c.path + ".unreadable-2"), foreign + " ");
    }
}
