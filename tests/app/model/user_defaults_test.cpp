#include "app/platform/user_defaults.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

TEST(SettingsUserDefaults, ReadsWhatAnEarlierRunAndAHandEditedFileSaid) {
    const auto file = std::filesystem::path(getenv("XDG_CONFIG_HOME")) / "com.dunholt.kelvara.ini";
    kx::test::writeAll(file, "[General]\nonboardingSkipped=true\ndestinationRoot=/data/Tresk\n");
    {
        SettingsUserDefaults d;
        EXPECT_TRUE(d.flag(DefaultsKey::onboardingSkipped));
        EXPECT_FALSE(d.flag(DefaultsKey::onboardingCompleted));
        EXPECT_EQ(d.string(DefaultsKey::destinationRoot), QString("/data/Tresk"));
        EXPECT_FALSE(d.string(DefaultsKey::archiveOwner).has_value());
        d.setFlag(DefaultsKey::onboardingCompleted, true);
        d.setString(DefaultsKey::archiveOwner, "jorin");
    }
    SettingsUserDefaults again;
    EXPECT_TRUE(again.flag(DefaultsKey::onboardingCompleted));
    EXPECT_EQ(again.string(DefaultsKey::archiveOwner), QString("jorin"));
    std::filesystem::remove(file);
}

TEST(SettingsUserDefaults, APipeOrDeviceInPlaceOfTheFileIsNeitherWaitedOnNorWrittenOver) {
    const auto file = std::filesystem::path(getenv("XDG_CONFIG_HOME")) / "com.dunholt.kelvara.ini";
    for (const bool pipe : {true, false}) {
        if (pipe) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else std::filesystem::create_symlink("/dev/zero", file);
        auto made = std::async(std::launch::async, [] { return std::make_unique<SettingsUserDefaults>(); });
        if (made.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "the settings file was waited on";
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); // lets the reader go
            if (fd >= 0) ::close(fd);
        }
        const auto d = made.get();
        ASSERT_TRUE(d->loadProblem());
        EXPECT_TRUE(d->loadProblem()->contains(pipe ? "is a pipe, not a file" : "is a device, not a file"));
        d->setString(DefaultsKey::archiveOwner, "jorin"); // kept for the session only
        EXPECT_EQ(d->string(DefaultsKey::archiveOwner), QString("jorin"));
        EXPECT_EQ(std::filesystem::symlink_status(file).type(),
                  pipe ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
        std::filesystem::remove(file);
    }
}
