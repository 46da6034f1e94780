#pragma once
// The application's user defaults: a handful of named settings kept by QSettings
// under the identifier "com.dunholt.kelvara" (on Linux the INI file
// $XDG_CONFIG_HOME/com.dunholt.kelvara.ini, else ~/.config/com.dunholt.kelvara.ini).
// Only the keys below exist; nothing else is stored there. When something
// other than a readable file stands at that path (a pipe, a device, a folder),
// it is not read or written: the settings live in memory for the session and
// loadProblem says why.
#include <QSettings>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

enum class DefaultsKey { destinationRoot, archiveOwner, onboardingCompleted, onboardingSkipped };

QString defaultsKeyName(DefaultsKey key);

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // Nothing when the key holds no text.
    virtual std::optional<QString> string(DefaultsKey key) const = 0;
    virtual void setString(DefaultsKey key, const QString& value) = 0;
    virtual bool flag(DefaultsKey key) const = 0; // false when unset
    virtual void setFlag(DefaultsKey key, bool value) = 0;
    virtual void remove(DefaultsKey key) = 0;
    // Why the stored settings could not be read, when they could not.
    virtual std::optional<QString> loadProblem() const { return std::nullopt; }
};

// The real store.
class SettingsUserDefaults final : public UserDefaults {
public:
    SettingsUserDefaults();
    std::optional<QString> string(DefaultsKey key) const override;
    void setString(DefaultsKey key, const QString& value) override;
    bool flag(DefaultsKey key) const override;
    void setFlag(DefaultsKey key, bool value) override;
    void remove(DefaultsKey key) override;
    std::optional<QString> loadProblem() const override { return problem_; }

private:
    QVariant value(DefaultsKey key) const;
    void store(DefaultsKey key, const QVariant& value);

    std::unique_ptr<QSettings> settings_; // none when the file could not be read
    QVariantMap session_;                 // the values set this session then
    std::optional<QString> problem_;
};

// The process-wide defaults (the real store unless a test installed another).
UserDefaults& userDefaults();
void setUserDefaultsForTesting(std::shared_ptr<UserDefaults> defaults);
