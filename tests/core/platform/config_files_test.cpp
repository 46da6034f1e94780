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
constexpr const char* kNames[] = {"pipe", "linkToPipe", "linkToDevice", "folder"};
// What the reader's sentence says of each kind.
constexpr const char* kWords[] = {"is a pipe, not a file", "is a pipe, not a file", "is a device, not a file",
                                  "is a folder, not a file"};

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

std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const kx::Error& e) {
        return e.what();
    }
    return {};
}

std::vector<Reader> readers() {
    const auto in = [](const fs::path& c, const char* name) { return (c / name).string(); };
    const std::function<nlohmann::json(const nlohmann::json&)> same = [](const nlohmann::json& j) { return j; };
    const auto newID = [] { return std::string("0F3C2B1A-1111-4222-8333-944455556666"); };
    using P = const fs::path&;
    return {
        {"sources.json", false,
         [=](P c, P) { return kx::SourceRegistry::loadOrReport(in(c, "sources.json")).problem.value_or(""); }},
        {"filters.json", false,
         [=](P c, P) { return kx::FilterSet::load(in(c, "filters.json")).loadProblem().value_or(""); }},
        {"household.json", false, [](P c, P) { return kx::HouseholdStore::load(c.string()).problem; }},
        {"machine-identity.json", false,
         [=](P c, P) { return thrown([&] { kx::MachineIdentity::resolve(c.string(), newID, {}); }); }},
        {"contacts-overrides.json", false,
         [=](P c, P) { return thrown([&] { kx::ContactOverrides::load(in(c, "contacts-overrides.json")); }); }},
        {"destinations.json", false,
         [=](P c, P) { return kx::ConfigFile::load(in(c, "destinations.json"), same).reason; }},
        {"alerts.json", false,
         [=](P c, P) { return kx::HealthAlertSettings::load(in(c, "alerts.json")).loadProblem.value_or(""); }},
        {"STATUS.json", true,
         [](P, P r) {
             std::optional<std::string> problem;
             EXPECT_FALSE(kx::TreskEngine::readStatus((r / "STATUS.json").string(), &problem));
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
        EXPECT_NE(sentence.find(kWords[int(GetParam())]), std::string::npos) << sentence;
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
                         [](const auto& kind) { return kNames[int(kind.param)]; });

TEST(FileOfAnotherShape, IsKeptBesideTheFileTheNextSaveWrites) {
    TempDir dir;
    const kx::ConfigLayout config(dir.path().string());
    const std::string household = kx::HouseholdStore::path(config.folder());
    const std::string foreign = R"({"version": 1, "settings": {"Mum": "+15550001"}})";
    // Each loads the file, changes something and saves; the sentence of a file kept beside comes back.
    const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> cases = {
        {config.alerts(),
         [&] {
             auto s = kx::HealthAlertSettings::load(config.alerts());
             s.warnAfterDays = 14;
             return s.save(config.alerts());
         }},
        {config.contactOverrides(),
         [&] {
             auto o = kx::ContactOverrides::load(config.contactOverrides());
             o.set("sam@example.com", "Sam");
             return o.save(config.contactOverrides());
         }},
        {household,
         [&] {
             auto l = kx::HouseholdStore::load(config.folder());
             l.household.recordRun("jo", "mac-1", "Jo's Mac", std::chrono::system_clock::now(), 3);
             std::optional<std::string> kept;
             EXPECT_TRUE(kx::HouseholdStore::save(l.household, config.folder(), false, &kept));
             return kept;
         }},
    };
    for (const auto& [path, loadAndSave] : cases) {
        SCOPED_TRACE(path);
        kx::test::writeAll(path, foreign);
        EXPECT_NE(loadAndSave().value_or("").find("kept as " + path + ".unreadable"), std::string::npos);
        EXPECT_EQ(kx::test::readAll(path + ".unreadable"), foreign);
        EXPECT_NE(kx::test::readAll(path), foreign);
        // The new file reads, so the save after it keeps nothing more.
        EXPECT_FALSE(loadAndSave());
        // A second foreign file does not take the place of the first one kept.
        kx::test::writeAll(path, foreign + " ");
        EXPECT_TRUE(loadAndSave());
        EXPECT_EQ(kx::test::readAll(path + ".unreadable"), foreign);
        EXPECT_EQ(kx::test::readAll(path + ".unreadable-2"), foreign + " ");
    }
}
